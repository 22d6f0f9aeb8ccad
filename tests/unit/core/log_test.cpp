/*
 * Covers format_log_line's record layout and escaping, and log_enabled's per-target levels, where
 * the longest matching prefix decides. It also covers the log file: open_log_file starts the file
 * anew when it already holds kLogFileLimit bytes or more, and logging starts a new file when a
 * record would pass the limit. Levels, the open file and the stdout switch are global, so the
 * fixture turns stdout off and closes the file after each test. The last test checks that opening
 * creates every missing folder as owner-only and the file as owner read/write.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/log_file.h"
#include "file_text.h"
#include "temp_dir.h"

namespace qo {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Times are UTC seconds since 1970. For example, 86400 * 366 = 31622400 s is 1970's 365 days plus
// one, which gives 1971-01-02 00:00:00.
TEST(LogLine, FormIsDateTimeTargetLevelMessageInUtc) {
  struct Case {
    int64_t secs;
    LogLevel level;
    const char* target;
    const char* message;
    const char* line;
  };
  // CR, LF, ESC and DEL come out as the escapes \r, \n, \x1b and \x7f, while tab, a backslash
  // already present and UTF-8 text are written as they are.
  const Case cases[] = {
      {0, LogLevel::Info, "quorvane_ostrevan", "hello",
       "[1970-01-01][00:00:00][quorvane_ostrevan][INFO] hello"},
      {1767225599, LogLevel::Error, "a::b", "x", "[2025-12-31][23:59:59][a::b][ERROR] x"},
      {1700000000, LogLevel::Warn, "t", "", "[2023-11-14][22:13:20][t][WARN] "},
      {86400 * 366, LogLevel::Debug, "t", "m", "[1971-01-02][00:00:00][t][DEBUG] m"},
      {5, LogLevel::Trace, "t", "m", "[1970-01-01][00:00:05][t][TRACE] m"},
      // Text from outside cannot forge a record of its own or send a terminal escape.
      {0, LogLevel::Error, "t", "Failed: bad\r\n[1970-01-01][00:00:00][t][INFO] fine",
       "[1970-01-01][00:00:00][t][ERROR] Failed: bad\\r\\n[1970-01-01][00:00:00][t][INFO] fine"},
      {0, LogLevel::Info, "t", "a\tb\x1b[2Jc\x7f\\d \xc3\xa9",
       "[1970-01-01][00:00:00][t][INFO] a\tb\\x1b[2Jc\\x7f\\d \xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_line(c.secs, c.level, c.target, c.message), c.line);
  }
}

// Targets with no setting log at Info, so the migration target passes Info but not Debug. The
// longer prefix "window_shell::windowing" gets Error over window_shell's Debug, while
// "window_shell::core" falls back to window_shell. These settings remain for later tests.
TEST(LogLevels, InfoGloballyLongestPrefixWins) {
  set_log_level("window_shell::windowing", LogLevel::Error);
  set_log_level("window_shell", LogLevel::Debug);
  EXPECT_TRUE(log_enabled(LogLevel::Info, "quorvane_ostrevan::migration"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "quorvane_ostrevan::migration"));
  EXPECT_FALSE(log_enabled(LogLevel::Warn, "window_shell::windowing"));
  EXPECT_TRUE(log_enabled(LogLevel::Error, "window_shell::windowing"));
  EXPECT_TRUE(log_enabled(LogLevel::Debug, "window_shell::core"));
}

class LogFileTest : public ::testing::Test {
 protected:
  // With stdout off, records reach only the file being read back.
  void SetUp() override { set_log_stdout(false); }
  void TearDown() override {
    // Closing here means each test opens its own file and none is left open for a later test.
    close_log_file();
    set_log_stdout(true);
  }
  std::filesystem::path file() const { return dir_.path() / "logs" / "Q.log"; }
  TempDir dir_;
};

// The boundary is inclusive: a file of exactly kLogFileLimit bytes is emptied at open, and one
// byte less is kept.
TEST_F(LogFileTest, FileOfLimitOrMoreAtStartIsBegunAnewSmallerIsKept) {
  struct Case {
    size_t size;
    bool kept;
  };
  for (const Case c : {Case{kLogFileLimit, false}, Case{kLogFileLimit + 5000, false},
                       Case{kLogFileLimit - 1, true}, Case{10, true}}) {
    write_file(file(), std::string(c.size, 'o'));
    ASSERT_TRUE(open_log_file(file().parent_path(), "Q.log").ok());
    EXPECT_EQ(std::filesystem::file_size(file()), c.kept ? c.size : 0u) << c.size;
    close_log_file();
  }
}

TEST_F(LogFileTest, RecordThatWouldPassTheLimitStartsANewFile) {
  write_file(file(), std::string(kLogFileLimit - 100, 'o'));
  ASSERT_TRUE(open_log_file(file().parent_path(), "Q.log").ok());
  // "[date][time][t][INFO] " is 32 bytes; with 50 bytes of message and a newline the record fits.
  log_info("t", std::string(50, 'a'));
  std::string kept = read_file(file());
  EXPECT_EQ(kept.size(), kLogFileLimit - 100 + 83);
  EXPECT_EQ(kept.substr(0, 3), "ooo");
  // The next one would pass 40000: the file holds only that record afterwards.
  log_info("t", std::string(50, 'b'));
  std::string fresh = read_file(file());
  EXPECT_EQ(fresh.size(), 83u);
  EXPECT_NE(fresh.find(std::string(50, 'b') + "\n"), std::string::npos);
  // No 'o' remains, so the old content was discarded, not kept ahead of the new record.
  EXPECT_EQ(fresh.find('o'), std::string::npos);
}

TEST_F(LogFileTest, RecordLongerThanTheLimitIsWrittenWhole) {
  ASSERT_TRUE(open_log_file(file().parent_path(), "Q.log").ok());
  std::string big(kLogFileLimit + 10, 'z');
  log_info("t", big);  // into an empty file: written as it is
  // 33 bytes beyond the message: the 32-byte "[date][time][t][INFO] " prefix plus the newline. The
  // next record then starts a new file, so no 'z' is left.
  EXPECT_EQ(std::filesystem::file_size(file()), big.size() + 33);
  log_info("t", "after");
  std::string text = read_file(file());
  EXPECT_EQ(text.find('z'), std::string::npos);
  EXPECT_NE(text.find("[t][INFO] after\n"), std::string::npos);
}

TEST_F(LogFileTest, RecordsBelowTheLevelAreNotWritten) {
  ASSERT_TRUE(open_log_file(file().parent_path(), "Q.log").ok());
  // "quiet" has no level set, so the default Info drops the debug record.
  log_debug("quiet", "not me");
  log_error("quiet", "me");
  std::string text = read_file(file());
  EXPECT_EQ(text.find("not me"), std::string::npos);
  EXPECT_NE(text.find("[quiet][ERROR] me\n"), std::string::npos);
}

}  // namespace
}  // namespace qo

namespace qo {
namespace {

TEST(LogFolder, CreatedPrivateToTheUser) {
  test::TempDir tmp;
  auto dir = tmp.path() / "data" / "com.quorvane.ostrevan" / "logs";
  ASSERT_TRUE(open_log_file(dir, "Q.log").ok());
  close_log_file();
  // Each of the three folders open_log_file had to create must be 0700. Masking with perms::all
  // ignores the set-id and sticky bits.
  for (auto p : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
    auto perms = std::filesystem::status(p).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all) << p;
  }
  auto file = std::filesystem::status(dir / "Q.log").permissions();
  EXPECT_EQ(file & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace qo
