// The frame of the formats that give every message files of its own: names, parts, and nothing
// under a final name unless every file of the message was written whole; and what a gathered file
// holding a message in doubt does with an earlier run's identical file.
#include "message_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "file_text.h"
#include "gathered_files.h"
#include "temp_dir.h"

namespace qo::converter {
namespace {

namespace fs = std::filesystem;

class MessageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = OutputRoot::open(dir_.string());
    ASSERT_TRUE(root) << root.error();
    root_ = std::move(*root);
  }

  // Every file below the output folder, temporary ones too.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir_).string());
    return out;
  }

  test::TempDir temp_{"message-files"};
  fs::path dir_ = temp_.path();
  OutputRoot root_;
};

FileBody bytes(std::string text) {
  return [text](PendingFile& file) { return file.append(text); };
}

FileBody failing() {
  return [](PendingFile& file) -> Status {
    if (auto s = file.append("half"); !s) return s;
    return err("drawing failed");
  };
}

TEST_F(MessageFilesTest, PartsAreNamedAndCommittedOnlyWhenAllWereWritten) {
  struct Case {
    const char* what;
    std::vector<FileBody> parts;
    std::set<std::string> named;  // after commit, when every part was written
  };
  const std::vector<Case> cases = {
      {"one file keeps the name", {bytes("a")}, {"m.png"}},
      {"parts are numbered",
       {bytes("a"), bytes("b"), bytes("c")},
       {"m_1.png", "m_2.png", "m_3.png"}},
      {"a failed part leaves nothing", {bytes("a"), failing()}, {}},
      {"a failed first part leaves nothing", {failing(), bytes("b")}, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "F");
    auto folder = root_.folder({"F"});
    ASSERT_TRUE(folder) << folder.error();
    Status written;
    {
      MessageFiles message(*folder);
      for (const FileBody& part : c.parts)
        if (written = message.add(part); !written) break;
      if (written) written = message.commit("m", ".png");
    }
    EXPECT_EQ(written.ok(), !c.named.empty()) << c.what;
    std::set<std::string> expected;
    for (const std::string& name : c.named) expected.insert("F/" + name);
    EXPECT_EQ(files(), expected) << c.what;
  }
}

TEST_F(MessageFilesTest, WriterNamesByTheConventionAndAnswersTheBodysFailure) {
  WriterSettings settings{.root = root_};
  auto writer =
      make_message_files_writer(std::move(settings), ".doc",
                                [](const std::string&, const MessageFacts& m, MessageFiles& files) {
                                  if (m.subject == "bad") return files.add(failing());
                                  return files.add(bytes(m.subject));
                                });
  MessageFacts good, bad;
  good.subject = "good";
  bad.subject = "bad";
  EXPECT_TRUE(writer->write("A/B", good));
  EXPECT_TRUE(writer->write("A/B", good));
  Status refused = writer->write("A/B", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "drawing failed");
  EXPECT_TRUE(writer->finish());
  EXPECT_EQ(files(), (std::set<std::string>{"A/B/good.doc", "A/B/good (2).doc"}));
}

// A folder already holding ten thousand files of one name (earlier exports of a mailbox of one
// subject) still takes more of that name, each under the next free one and whole.
TEST_F(MessageFilesTest, AFolderFullOfOneNameStillTakesMore) {
  const fs::path folder = dir_ / "Inbox";
  test::write_file(folder / "same.eml", "old");
  for (int n = 2; n <= 10000; ++n)
    test::write_file(folder / fmt::format("same ({}).eml", n), "old");

  for (const std::string text : {"first", "second"}) {
    auto written = write_new_file(folder, "same", ".eml", text);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::read_file(*written), text);
  }
  EXPECT_EQ(test::read_file(folder / "same (10001).eml"), "first");
  EXPECT_EQ(test::read_file(folder / "same (10002).eml"), "second");
  EXPECT_EQ(test::read_file(folder / "same (10000).eml"), "old");
}

// A message in doubt (an earlier run may have written it and ended before it could say so) keeps
// an identical file that an earlier process left under one of its names, each such file for one
// message only; anything else, and every message not in doubt, gets a new file as before.
TEST_F(MessageFilesTest, AMessageInDoubtKeepsAnIdenticalEarlierFileOnce) {
  const fs::path folder = dir_ / "F";
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& [name, text] : {std::pair{"m.eml", "one"},
                                   {"m (2).eml", "one"},
                                   {"m (3).eml", "two"},
                                   {"gap (2).eml", "four"}}) {
    test::write_file(folder / name, text);
    fs::last_write_time(folder / name, earlier);
  }
  test::write_file(folder / "n.eml", "three");  // this process's own, not an earlier run's
  WriterSettings settings{.root = root_};
  auto writer =
      make_message_files_writer(std::move(settings), ".eml",
                                [](const std::string&, const MessageFacts& m, MessageFiles& files) {
                                  return files.add(bytes(m.to));
                                });
  struct Case {
    const char* subject;
    const char* text;
    bool in_doubt;
    const char* new_file;  // "" when an earlier file is kept
  };
  const Case cases[] = {
      {"m", "one", true, ""},             // kept: m.eml
      {"m", "one", true, ""},             // kept: m (2).eml, the next identical one
      {"m", "one", true, "m (4).eml"},    // both kept already
      {"m", "two", false, "m (5).eml"},   // not in doubt: m (3).eml stays unkept
      {"m", "two", true, ""},             // kept: m (3).eml
      {"m", "tw", true, "m (6).eml"},     // other bytes
      {"n", "three", true, "n (2).eml"},  // n.eml was written since this process started
      {"gap", "four", true, "gap.eml"},   // looked for only up to the first free name
  };
  std::set<std::string> expected = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " " + c.text);
    MessageFacts m;
    m.subject = c.subject;
    m.to = c.text;
    writer->set_in_doubt(c.in_doubt);
    ASSERT_TRUE(writer->write("F", m));
    if (*c.new_file) {
      expected.insert("F/" + std::string(c.new_file));
      EXPECT_EQ(test::read_file(folder / c.new_file), c.text);
    }
    EXPECT_EQ(files(), expected);
  }
  EXPECT_TRUE(writer->finish());
}

// A run killed just after it handed over its last message leaves its gathered files whole but
// unrecorded, so the next run gets the same messages in doubt: a gathered file holding one keeps
// an identical earlier file instead of adding a copy. Each case is a folder's file of two entries.
TEST_F(MessageFilesTest, AGatheredFileInDoubtKeepsAnIdenticalEarlierFile) {
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* folder;
    const char* earlier_text;  // the earlier run's file "<folder>.mbox"
    std::vector<std::pair<const char*, bool>> entries;  // text, in doubt
    const char* new_file;      // "" when the earlier file is kept
  };
  const Case cases[] = {
      {"Kept", "ab", {{"a", true}, {"b", true}}, ""},
      {"OneInDoubt", "ab", {{"a", false}, {"b", true}}, ""},
      {"NotInDoubt", "ab", {{"a", false}, {"b", false}}, "NotInDoubt (2).mbox"},
      {"MoreSince", "ab", {{"a", true}, {"bc", true}}, "MoreSince (2).mbox"},
  };
  for (const Case& c : cases) {
    test::write_file(dir_ / (std::string(c.folder) + ".mbox"), c.earlier_text);
    fs::last_write_time(dir_ / (std::string(c.folder) + ".mbox"), earlier);
  }
  std::set<std::string> expected = files();
  auto writer = make_gathering_writer(WriterSettings{.root = root_}, {.ext = ".mbox"},
                                      [](const std::string&, const MessageFacts& m) { return m.to; });
  for (const Case& c : cases) {
    for (const auto& [text, in_doubt] : c.entries) {
      MessageFacts m;
      m.to = text;
      writer->set_in_doubt(in_doubt);
      ASSERT_TRUE(writer->write(c.folder, m)) << c.folder;
    }
    if (*c.new_file) expected.insert(c.new_file);
  }
  ASSERT_TRUE(writer->finish());
  EXPECT_EQ(files(), expected);
  for (const Case& c : cases) {
    EXPECT_EQ(test::read_file(dir_ / (std::string(c.folder) + ".mbox")), c.earlier_text) << c.folder;
    std::string written;
    for (const auto& [text, in_doubt] : c.entries) written += text;
    if (*c.new_file) EXPECT_EQ(test::read_file(dir_ / c.new_file), written) << c.folder;
  }
}

}  // namespace
}  // namespace qo::converter
