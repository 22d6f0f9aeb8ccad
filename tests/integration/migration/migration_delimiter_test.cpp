// Migrations between a private Dovecot whose hierarchy delimiter is "/" and one whose delimiter is
// ".", in both directions, checked on the target with doveadm.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dovecot_fixture.h"
#include "migration/migration.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::Dovecot;
using test::sample_message;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class MigrationDelimiters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Dovecot* d : {&slash_, &dot_}) {
      d->remove_all_mail("alice");
      d->remove_all_mail("bob");
    }
    filters_.maintain_folder_tree = true;
  }

  Status run(const std::vector<std::string>& folders, const Dovecot& from, const Dovecot& to,
             const std::string& label) {
    return migrate_mailboxes(folders, filters_, from.account("alice"), to.account("bob"), label,
                             std::make_shared<ControlByte>(), nullptr, history_);
  }

  const Dovecot& slash_ = test::dovecot();
  const Dovecot& dot_ = test::dovecot_with_separator('.');
  FilterSettings filters_;
  test::TempDir history_dir_{"qo-migdelim"};
  const fs::path history_ = history_dir_.path();
};

TEST_F(MigrationDelimiters, FolderPartsAreJoinedWithTheTargetsOwnDelimiter) {
  const std::string inbox = sample_message("inbox", "<i@x>");
  const std::string deep = sample_message("deep", "<d@x>");
  slash_.seed("alice", "INBOX", inbox);
  slash_.seed("alice", "Work/2024", deep);

  // Every listed folder ("Work" itself is only a parent).
  ASSERT_TRUE(run({}, slash_, dot_, "Copy"));
  EXPECT_EQ(
      sorted(dot_.mailboxes("bob")),
      (std::vector<std::string>{"Copy", "Copy.INBOX", "Copy.Work", "Copy.Work.2024", "INBOX"}));
  EXPECT_EQ(dot_.messages("bob", "Copy.INBOX"), std::vector<std::string>{test::lf_lines(inbox)});
  EXPECT_EQ(dot_.messages("bob", "Copy.Work.2024"), std::vector<std::string>{test::lf_lines(deep)});

  // Back, with the folders named (the source's delimiter comes from LIST "" "").
  dot_.seed("alice", "Sent.Old", sample_message("old", "<o@x>"));
  dot_.seed("alice", "INBOX", inbox);
  ASSERT_TRUE(run({"Sent.Old", "INBOX"}, dot_, slash_, "Back"));
  EXPECT_EQ(
      sorted(slash_.mailboxes("bob")),
      (std::vector<std::string>{"Back", "Back/INBOX", "Back/Sent", "Back/Sent/Old", "INBOX"}));
  EXPECT_EQ(slash_.messages("bob", "Back/Sent/Old").size(), 1u);
  EXPECT_EQ(slash_.messages("bob", "Back/INBOX"), std::vector<std::string>{test::lf_lines(inbox)});

  // No label: the source's parts alone.
  dot_.remove_all_mail("bob");
  ASSERT_TRUE(run({"Work/2024"}, slash_, dot_, ""));
  EXPECT_EQ(sorted(dot_.mailboxes("bob")),
            (std::vector<std::string>{"INBOX", "Work", "Work.2024"}));
  EXPECT_EQ(dot_.messages("bob", "Work.2024").size(), 1u);
}

// A source name part holding the target's delimiter keeps it as "_": "Rel v1.2" (one level on a
// "/" source) and "Rel v1/2" (two levels) stay two folders on a "." target.
TEST_F(MigrationDelimiters, ANamePartHoldingTheTargetsDelimiterStaysOneLevel) {
  const std::string dotted = sample_message("dotted", "<dotted@x>");
  const std::string nested = sample_message("nested", "<nested@x>");
  slash_.seed("alice", "Rel v1.2", dotted);
  slash_.seed("alice", "Rel v1/2", nested);
  ASSERT_TRUE(run({"Rel v1.2", "Rel v1/2"}, slash_, dot_, "Copy"));
  EXPECT_EQ(dot_.messages("bob", "Copy.Rel v1_2"),
            std::vector<std::string>{test::lf_lines(dotted)});
  EXPECT_EQ(dot_.messages("bob", "Copy.Rel v1.2"),
            std::vector<std::string>{test::lf_lines(nested)});
}

// A label with letters outside ASCII goes to the server in modified UTF-7; Dovecot (which does
// not take UTF-8 names) stores it, and doveadm shows it decoded. Source names come from LIST in
// the server's form and go on as they are.
TEST_F(MigrationDelimiters, NonAsciiNamesReachTheServerInItsForm) {
  const std::string m = sample_message("m", "<m@x>");
  slash_.seed("alice", "INBOX", m);
  slash_.seed("alice", "Entw\xC3\xBCrfe", m);  // doveadm takes the name as UTF-8
  struct Case {
    bool tree;
    std::vector<std::string> folders;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, {"INBOX"}, {"INBOX", "Restored \xC3\x9C"}},
      {true,
       {},
       {"INBOX", "Restored \xC3\x9C", "Restored \xC3\x9C/Entw\xC3\xBCrfe",
        "Restored \xC3\x9C/INBOX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    slash_.remove_all_mail("bob");
    filters_.maintain_folder_tree = c.tree;
    Status st = run(c.folders, slash_, slash_, "Restored \xC3\x9C");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(sorted(slash_.mailboxes("bob")), c.expected);
    EXPECT_EQ(slash_.messages("bob", c.expected.back()),
              std::vector<std::string>{test::lf_lines(m)});
  }
}

}  // namespace
}  // namespace qo
