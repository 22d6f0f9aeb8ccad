// Compound files written by CfbWriter and read back by Python's olefile (cfb_check.py), which
// compares every storage and stream with a folder tree holding the same content.
#include "cfb_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qo::converter {
namespace {

// Bytes that differ from stream to stream and from offset to offset.
std::string pattern(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return out;
}

class CfbWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qo-cfb-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    fs::create_directory(dir_ / "expected");
    fs::create_directory(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  CfbWriter make_writer() {
    auto w = CfbWriter::create(dir_ / "out");
    EXPECT_TRUE(w.ok()) << w.error();
    return std::move(*w);
  }

  // Records a storage or stream in the expected tree (a folder or a file under "expected").
  void expect_storage(const std::string& path) { fs::create_directories(dir_ / "expected" / path); }
  void expect_stream(const std::string& path, const std::string& bytes) {
    std::ofstream(dir_ / "expected" / path, std::ios::binary) << bytes;
  }

  // Writes the file and returns what cfb_check.py reports ("" when the file is as expected).
  std::string write_and_check(CfbWriter& w, const std::string& root_clsid = "") {
    auto out = PendingFile::create(dir_ / "out");
    EXPECT_TRUE(out.ok());
    Status written = w.write_to(*out);
    EXPECT_TRUE(written.ok()) << written.error();
    auto path = out->commit("file", ".cfb");
    EXPECT_TRUE(path.ok());
    auto quoted = [](const std::string& s) { return "'" + s + "' "; };
    std::string command = quoted(QO_DEBIAN_PYTHON) + quoted(QO_CFB_CHECK) + quoted(path->string()) +
                          quoted((dir_ / "expected").string()) + root_clsid + " 2>&1";
    std::string report;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) report.append(buffer, n);
    int status = ::pclose(pipe);
    if (status != 0 && report.empty()) report = "checker failed";
    return report;
  }

  fs::path dir_;
};

TEST_F(CfbWriterTest, StoragesAndStreamsOfEverySizeReadBack) {
  // Sizes around the mini stream cutoff and the sector size, and an empty stream.
  const size_t sizes[] = {0, 1, 63, 64, 65, 511, 512, 4095, 4096, 4097, 70000};
  CfbWriter w = make_writer();
  auto storage = w.add_storage(CfbWriter::kRoot, "__substg_storage");
  ASSERT_TRUE(storage.ok());
  auto nested = w.add_storage(*storage, "inner");
  ASSERT_TRUE(nested.ok());
  expect_storage("__substg_storage/inner");
  int seed = 0;
  for (size_t size : sizes) {
    std::string name = "s" + std::to_string(size);
    std::string bytes = pattern(size, ++seed);
    ASSERT_TRUE(w.add_stream(CfbWriter::kRoot, name, bytes).ok());
    expect_stream(name, bytes);
    std::string inner = pattern(size, ++seed);
    ASSERT_TRUE(w.add_stream(*nested, name, inner).ok());
    expect_stream("__substg_storage/inner/" + name, inner);
  }
  CfbWriter::Clsid clsid{0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  w.set_clsid(CfbWriter::kRoot, clsid);
  EXPECT_EQ(write_and_check(w, "00020D0B-0000-0000-C000-000000000046"), "");
}

TEST_F(CfbWriterTest, StreamsAppendedInInterleavedPiecesKeepTheirOrder) {
  CfbWriter w = make_writer();
  auto a = w.add_stream(CfbWriter::kRoot, "a");
  auto b = w.add_stream(CfbWriter::kRoot, "b");
  ASSERT_TRUE(a.ok() && b.ok());
  std::string all_a, all_b;
  for (int i = 0; i < 40; ++i) {
    std::string pa = pattern(1000 + i, i), pb = pattern(300, 100 + i);
    ASSERT_TRUE(w.append(*a, pa).ok());
    ASSERT_TRUE(w.append(*b, pb).ok());
    all_a += pa;
    all_b += pb;
  }
  expect_stream("a", all_a);
  expect_stream("b", all_b);
  EXPECT_EQ(write_and_check(w), "");
}

TEST_F(CfbWriterTest, ManySiblingsMakeABalancedTreeOverSeveralDirectorySectors) {
  for (int count : {2, 3, 7, 8, 300}) {
    SCOPED_TRACE(count);
    fs::remove_all(dir_ / "expected");
    fs::create_directory(dir_ / "expected");
    CfbWriter w = make_writer();
    for (int i = 0; i < count; ++i) {
      // Names of different lengths and cases, to exercise the sibling order.
      std::string name = (i % 2 ? "Name_" : "n") + std::to_string(i * 37 % 1000);
      std::string bytes = pattern(static_cast<size_t>(i % 5) * 20, i);
      ASSERT_TRUE(w.add_stream(CfbWriter::kRoot, name, bytes).ok()) << name;
      expect_stream(name, bytes);
    }
    EXPECT_EQ(write_and_check(w), "");
  }
}

TEST_F(CfbWriterTest, AFileLargeEnoughToNeedMoreThanTheHeadersFatSlots) {
  // 109 FAT sectors map 109 * 128 sectors of 512 bytes (about 7 MB); 9 MB needs the DIFAT.
  CfbWriter w = make_writer();
  auto big = w.add_stream(CfbWriter::kRoot, "big");
  ASSERT_TRUE(big.ok());
  std::string all;
  for (int i = 0; i < 9; ++i) {
    std::string piece = pattern(1 << 20, i);
    ASSERT_TRUE(w.append(*big, piece).ok());
    all += piece;
  }
  expect_stream("big", all);
  ASSERT_TRUE(w.add_stream(CfbWriter::kRoot, "small", "x").ok());
  expect_stream("small", "x");
  EXPECT_EQ(write_and_check(w), "");
}

TEST_F(CfbWriterTest, RefusesBadAndDuplicateNames) {
  CfbWriter w = make_writer();
  const std::pair<std::string, std::string> cases[] = {
      {"", "Compound file name \"\" is not 1 to 31 characters without /, \\, : or !"},
      {"a/b", "Compound file name \"a/b\" is not 1 to 31 characters without /, \\, : or !"},
      {std::string(32, 'x'), "Compound file name \"" + std::string(32, 'x') +
                                 "\" is not 1 to 31 characters without /, \\, : or !"},
      {"Stream", "Compound file entry \"Stream\" exists twice in one storage"},
  };
  ASSERT_TRUE(w.add_stream(CfbWriter::kRoot, "STREAM").ok());
  for (const auto& [name, error] : cases) {
    auto added = w.add_stream(CfbWriter::kRoot, name);
    ASSERT_FALSE(added.ok()) << name;
    EXPECT_EQ(added.error(), error);
  }
  EXPECT_TRUE(w.add_stream(CfbWriter::kRoot, std::string(31, 'x')).ok());
  // A name is taken only among its siblings: another storage may hold it once.
  auto sub = w.add_storage(CfbWriter::kRoot, "Sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(w.add_stream(*sub, "Stream").ok());
  auto again = w.add_stream(*sub, "sTREAM");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Compound file entry \"sTREAM\" exists twice in one storage");
  EXPECT_TRUE(w.add_storage(*sub, "Sub").ok());
}

}  // namespace
}  // namespace qo::converter
