// Writing an attachment into the Downloads folder with a name that comes from the message, and
// the size texts of the message list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "browsing/browsing_reads.h"
#include "file_text.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

using test::read_file;

class SaveAttachment : public ::testing::Test {
 protected:
  fs::path dir =
      fs::temp_directory_path() / ("qo-save-" + std::to_string(getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SaveAttachment, HostileNamesStayInsideTheFolder) {
  struct Case {
    std::string name;
    std::string written;  // "" : refused
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path/x.txt", "x.txt"},
      {"C:\\Users\\me\\evil.exe", "evil.exe"},
      {std::string("a\x01"
                   "b\nc\x7f.txt"),
       "abc.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC.txt", "caf\xC3\xA9 \xE2\x82\xAC.txt"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"dir/", ""},
      {"x/..", ""},
      {"\n\t", ""},
      // Bidirectional controls and C1 controls are dropped, so no name reads as another
      // extension; bytes that are no UTF-8 stay as they came.
      {"invoice\u202efdp.exe", "invoicefdp.exe"},
      {"a\u2066b\u2067c\u2068d\u2069.txt", "abcd.txt"},
      {"\u200eleft\u200f\u061c\u202a\u202b\u202c\u202d.txt", "left.txt"},
      {"esc\xc2\x9b" "31m\xc2\x85.txt", "esc31m.txt"},
      {"raw\xff\x9b.bin", "raw\xff\x9b.bin"},
      {"\u202e\u202e", ""},
      {"\u202e..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = save_attachment(dir, c.name, "data");
    if (c.written.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), "Invalid attachment file name");
      continue;
    }
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir / c.written);
    EXPECT_EQ(read_file(*path), "data");
  }
  // Nothing was written anywhere but directly in the folder.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    EXPECT_EQ(entry.path().parent_path(), dir) << entry.path();
}

TEST_F(SaveAttachment, NeverReplacesOrFollowsWhatIsThere) {
  fs::create_directories(dir);
  std::ofstream(dir / "r.pdf") << "old";
  const fs::path outside = dir.string() + "-outside";
  std::ofstream(outside) << "outside";
  fs::create_symlink(outside, dir / "link.txt");
  fs::create_symlink(dir / "missing-target", dir / "dangling.txt");

  struct Case {
    std::string name, written;
  };
  const Case cases[] = {
      {"r.pdf", "r (1).pdf"},
      {"r.pdf", "r (2).pdf"},
      {"link.txt", "link (1).txt"},
      {"dangling.txt", "dangling (1).txt"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {".bashrc", ".bashrc"},
      {".bashrc", ".bashrc (1)"},
  };
  for (const auto& c : cases) {
    auto path = save_attachment(dir, c.name, "new");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir / c.written) << c.name;
    EXPECT_EQ(read_file(*path), "new");
  }
  EXPECT_EQ(read_file(dir / "r.pdf"), "old");
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_FALSE(fs::exists(dir / "missing-target"));
  fs::remove(outside);
}

std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

TEST_F(SaveAttachment, LongNamesAreShortenedKeepingTheExtensionAndWholeCharacters) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  struct Case {
    std::string name, written;
  };
  const Case cases[] = {
      {repeat("a", 300) + ".pdf", repeat("a", 251) + ".pdf"},
      {repeat("b", 251) + ".txt", repeat("b", 251) + ".txt"},  // 255 bytes: unchanged
      {repeat(e_acute, 150) + ".txt", repeat(e_acute, 125) + ".txt"},
      {repeat(euro, 100) + ".txt", repeat(euro, 83) + ".txt"},
      {repeat(smile, 70) + ".jpeg", repeat(smile, 62) + ".jpeg"},
      {repeat("c", 300), repeat("c", 255)},
      // Forty bytes after the last dot are no extension: the whole name is cut.
      {repeat("d", 250) + "." + repeat("e", 40), repeat("d", 250) + ".eeee"},
      // Taken already: the number goes in front of the extension and the stem gives way.
      {repeat("a", 300) + ".pdf", repeat("a", 247) + " (1).pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto path = save_attachment(dir, c.name, "long");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename().string(), c.written);
    EXPECT_LE(path->filename().string().size(), 255u);
    EXPECT_EQ(read_file(*path), "long");
  }
}

TEST_F(SaveAttachment, CreatesAMissingFolderAndWritesEmptyFiles) {
  auto path = save_attachment(dir / "sub", "empty.bin", "");
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(fs::is_regular_file(*path));
  EXPECT_EQ(fs::file_size(*path), 0u);
  // The hidden file it was written under is gone once it has its name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
}

// A write the disk refuses part-way (here the file size limit) leaves no file at all: none under
// the attachment's name and no hidden part either.
TEST_F(SaveAttachment, AFailedWriteLeavesNothingBehind) {
  fs::create_directories(dir);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto path = save_attachment(dir, "big.bin", std::string(256 * 1024, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "File too large");
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(FormatSize, ScaleAndRounding) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {5767168, "5.50 MB"},
      {4294967295u, "4096.00 MB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

}  // namespace
}  // namespace qo
