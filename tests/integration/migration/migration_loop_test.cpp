// The migration loop against two accounts of a private Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "mail_server.h"
#include "migration/migration.h"
#include "source_reading/sync_history.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::MailServer;
using test::make_message;
using namespace std::chrono_literals;

struct Report {
  uint32_t current, total;
  std::string folder;
};

std::string subject_of(const std::string& bytes) {
  auto at = bytes.find("Subject: ");
  if (at == std::string::npos) return "";
  auto end = bytes.find("\r\n", at);
  return bytes.substr(at + 9, end - at - 9);
}

std::vector<std::string> subjects(const std::vector<test::StoredMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(subject_of(m.bytes));
  std::sort(out.begin(), out.end());
  return out;
}

class MigrationLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.reset("alice");
    server_.reset("bob");
    filters_.maintain_folder_tree = true;
    filters_.source_user = "alice";
    filters_.target_user = "bob";
  }

  Status run(const std::vector<std::string>& folders, const std::string& label = "Copy") {
    reports_.clear();
    MigrationProgressFn progress = [this](uint32_t c, uint32_t t, const std::string& f) {
      std::lock_guard lock(mu_);
      reports_.push_back({c, t, f});
      if (on_progress_) on_progress_(c);
    };
    return migrate_mailboxes(folders, filters_, server_.account("alice"), server_.account("bob"),
                             label, control_, progress, history_);
  }

  std::optional<UtcDateTime> recorded(const std::string& folder,
                                      const std::string& label = "Copy") {
    auto entry = get_folder_sync_state(
        history_, migration_history_key(filters_, server_.account("bob"), label), folder);
    if (!entry) return std::nullopt;
    return entry->last_sync_date;
  }
  // The UID through which the folder's entry, marked in doubt, says everything is copied.
  std::optional<uint32_t> in_doubt_through(const std::string& folder) {
    auto entry = get_folder_sync_state(
        history_, migration_history_key(filters_, server_.account("bob"), "Copy"), folder);
    if (!entry || !entry->in_doubt) return std::nullopt;
    return entry->last_uid;
  }

  MailServer& server_ = MailServer::get();
  FilterSettings filters_;
  std::shared_ptr<ControlByte> control_ = std::make_shared<ControlByte>();
  test::TempDir history_dir_{"qo-migration"};
  const fs::path history_ = history_dir_.path();
  std::mutex mu_;
  std::vector<Report> reports_;
  std::function<void(uint32_t)> on_progress_;
};

TEST_F(MigrationLoop, CopiesEveryFolderByteIdenticalAndLeavesTheSourceAlone) {
  const std::string a = make_message("first", "ann@example.org", "bob@example.net", "<a@x>");
  const std::string b = make_message("second", "cy@example.org", "bob@example.net", "<b@x>",
                                     "X-Extra: keep\r\n  folded line\r\n");
  const std::string c = make_message("third");
  server_.seed("alice", "INBOX", a, {"\\Seen"});
  server_.seed("alice", "INBOX", b);  // unread: must stay unread
  server_.seed("alice", "Work/2024", c, {"\\Flagged"});
  server_.create("alice", "Empty");
  auto inbox_before = server_.read("alice", "INBOX");
  auto work_before = server_.read("alice", "Work/2024");

  // No folder named: every selectable folder ("Work" itself is only a parent).
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run({}));
  std::string log = testing::internal::GetCapturedStdout();
  // The completion line counts every listed name, the parent that was passed over included.
  EXPECT_NE(log.find("[quorvane_ostrevan::migration][INFO] Migration completed. Processed 3 out "
                     "of 3 total messages from 4 folders.\n"),
            std::string::npos)
      << log;

  EXPECT_EQ(server_.folders("bob"),
            (std::vector<std::string>{"Copy", "Copy/INBOX", "Copy/Work/2024", "INBOX"}));
  auto inbox = server_.read("bob", "Copy/INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  std::vector<std::string> bytes{inbox[0].bytes, inbox[1].bytes};
  std::sort(bytes.begin(), bytes.end());
  std::vector<std::string> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bytes, expected);
  auto work = server_.read("bob", "Copy/Work/2024");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].bytes, c);

  // Source: same messages, same flags.
  auto inbox_after = server_.read("alice", "INBOX");
  ASSERT_EQ(inbox_after.size(), inbox_before.size());
  for (size_t i = 0; i < inbox_after.size(); ++i) {
    EXPECT_EQ(inbox_after[i].flags, inbox_before[i].flags);
    EXPECT_EQ(inbox_after[i].bytes, inbox_before[i].bytes);
  }
  EXPECT_EQ(server_.read("alice", "Work/2024")[0].flags, work_before[0].flags);

  // Progress: one report per message, counting up to the total.
  ASSERT_EQ(reports_.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports_[i].current, i + 1);
    EXPECT_EQ(reports_[i].total, 3u);
  }
  std::set<std::string> reported;
  for (const auto& r : reports_) reported.insert(r.folder);
  EXPECT_EQ(reported, (std::set<std::string>{"INBOX", "Work/2024"}));

  // History: the folders that had messages, none for the empty one.
  EXPECT_TRUE(recorded("INBOX"));
  EXPECT_TRUE(recorded("Work/2024"));
  EXPECT_FALSE(recorded("Empty"));
}

struct FilterCase {
  const char* name;
  std::function<void(FilterSettings&)> set;
  std::vector<std::string> folders;
  std::string label;
  std::map<std::string, std::vector<std::string>> expected;  // target folder -> subjects
};

TEST_F(MigrationLoop, EachFilterTakesExactlyItsMessages) {
  auto seed_all = [&] {
    auto& s = server_;
    s.seed("alice", "INBOX", make_message("march", "ann@example.org", "bob@example.net", "<1@x>"),
           {}, "05-Mar-2024 10:00:00 +0000");
    s.seed("alice", "INBOX", make_message("april", "cy@example.org", "dan@example.net", "<2@x>"),
           {}, "10-Apr-2024 10:00:00 +0000");
    s.seed("alice", "INBOX",
           make_message("Grüße aus Köln", "eve@example.org", "bob@example.net", "<3@x>",
                        "Content-Type: text/plain; charset=utf-8\r\n"),
           {}, "20-May-2024 10:00:00 +0000");
    s.seed("alice", "INBOX",
           make_message("with file", "ann@example.org", "bob@example.net", "<4@x>",
                        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n",
                        "--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n--b\r\n"
                        "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                        "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--b--"),
           {}, "21-May-2024 10:00:00 +0000");
    // Another folder: a copy of <1@x>, two messages without Message-ID, one with a blank one.
    s.seed("alice", "Other", make_message("march again", "ann@example.org", "x@y", "<1@x>"));
    s.seed("alice", "Other", make_message("no id one"));
    s.seed("alice", "Other", make_message("no id two"));
    s.seed("alice", "Other", make_message("blank id", "a@b", "c@d", ""));
    s.create("alice", "Nothing");
    // UID 1 without Message-ID in two folders.
    s.seed("alice", "PlainA", make_message("plain a"));
    s.seed("alice", "PlainB", make_message("plain b"));
  };
  const std::vector<std::string> inbox_only{"INBOX"};
  const std::vector<std::string> both{"INBOX", "Other"};
  const FilterCase cases[] = {
      {"date range",
       [](FilterSettings& f) {
         f.is_date_filter_enabled = true;
         f.date_from = "2024-04-01";
         f.date_to = "2024-05-21";  // BEFORE excludes that day
       },
       inbox_only,
       "L",
       {{"L/INBOX", {"Grüße aus Köln", "april"}}}},
      {"sender",
       [](FilterSettings& f) { f.search_from = " ann@example.org "; },
       inbox_only,
       "L",
       {{"L/INBOX", {"march", "with file"}}}},
      {"recipient",
       [](FilterSettings& f) { f.search_to = "dan@"; },
       inbox_only,
       "L",
       {{"L/INBOX", {"april"}}}},
      {"subject with quote",
       [](FilterSettings& f) { f.search_subject = "file\""; },
       inbox_only,
       "L",
       {}},
      {"non-ASCII subject",
       [](FilterSettings& f) { f.search_subject = "Köln"; },
       inbox_only,
       "L",
       {{"L/INBOX", {"Grüße aus Köln"}}}},
      {"duplicates across folders",
       [](FilterSettings& f) { f.remove_duplicates = true; },
       both,
       "L",
       {{"L/INBOX", {"Grüße aus Köln", "april", "march", "with file"}},
        {"L/Other", {"blank id", "no id one", "no id two"}}}},
      {"no Message-ID, same UID in two folders",
       [](FilterSettings& f) { f.remove_duplicates = true; },
       {"PlainA", "PlainB"},
       "L",
       {{"L/PlainA", {"plain a"}}, {"L/PlainB", {"plain b"}}}},
      {"attachments",
       [](FilterSettings& f) { f.exclude_attachments = true; },
       inbox_only,
       "L",
       {{"L/INBOX", {"Grüße aus Köln", "april", "march"}}}},
      {"empty folders excluded",
       [](FilterSettings& f) {
         f.exclude_empty_folders = true;
         f.search_subject = "april";
       },
       {"INBOX", "Other", "Nothing"},
       "L",
       {{"L/INBOX", {"april"}}}},
      {"tree off: one folder",
       [](FilterSettings& f) {
         f.maintain_folder_tree = false;
         f.search_from = "ann@";
       },
       both,
       "All",
       {{"All", {"march", "march again", "no id one", "no id two", "with file"}}}},
      {"folder named twice: copied twice",
       [](FilterSettings& f) { f.search_subject = "april"; },
       {"INBOX", "INBOX"},
       "L",
       {{"L/INBOX", {"april", "april"}}}},
      {"folder named twice: second copy is a duplicate",
       [](FilterSettings& f) {
         f.search_subject = "april";
         f.remove_duplicates = true;
       },
       {"INBOX", "INBOX"},
       "L",
       {{"L/INBOX", {"april"}}}},
      {"tree on, no label",
       [](FilterSettings& f) { f.search_subject = "march"; },
       both,
       "",
       {{"INBOX", {"march"}}, {"Other", {"march again"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset("alice");
    server_.reset("bob");
    seed_all();
    filters_ = FilterSettings{};
    filters_.maintain_folder_tree = true;
    c.set(filters_);
    ASSERT_TRUE(run(c.folders, c.label));

    size_t copied = 0;
    for (const auto& [folder, subs] : c.expected) {
      EXPECT_EQ(subjects(server_.read("bob", folder)), subs) << folder;
      copied += subs.size();
    }
    // Nothing else was created in the target (INBOX always exists).
    std::vector<std::string> want{"INBOX"};
    if (!c.label.empty() && !c.expected.empty()) want.push_back(c.label);
    for (const auto& [folder, _] : c.expected)
      if (folder != c.label && folder != "INBOX") want.push_back(folder);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(server_.folders("bob"), want);
    // Skipped messages leave the total: current never passes it and ends at the copied count,
    // and the last report already carries the lowered total.
    if (copied) {
      ASSERT_FALSE(reports_.empty());
      EXPECT_EQ(reports_.back().current, copied);
      EXPECT_EQ(reports_.back().total, copied);
      for (const auto& r : reports_) EXPECT_LE(r.current, r.total);
    } else {
      EXPECT_TRUE(reports_.empty());
    }
  }
}

// A message whose parts nest `depth` levels: multiparts, or messages attached inside them. The
// server's BODYSTRUCTURE of it nests deeper than the client's list limit.
std::string nested_message(const std::string& subject, int depth, bool attached_messages) {
  std::string inner = "Content-Type: text/plain\r\n\r\ninnermost\r\n";
  for (int level = depth; level > 0; --level) {
    const std::string b = "b" + std::to_string(level);
    if (attached_messages) inner = "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n" + inner;
    inner = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + inner +
            "\r\n--" + b + "--\r\n";
  }
  return "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@x>\r\nMIME-Version: 1.0\r\n" +
         inner;
}

TEST_F(MigrationLoop, FiltersTakeMessagesNestedPastTheListLimit) {
  const FilterCase cases[] = {
      {"duplicates",
       [](FilterSettings& f) { f.remove_duplicates = true; },
       {"Deep"},
       "L",
       {{"L/Deep", {"attached messages", "multiparts", "plain", "plain copy"}}}},
      // Multiparts, whatever their depth, say the message carries attachments.
      {"attachments",
       [](FilterSettings& f) { f.exclude_attachments = true; },
       {"Deep"},
       "L",
       {{"L/Deep", {"plain", "plain copy"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset("alice");
    server_.reset("bob");
    server_.seed("alice", "Deep", make_message("plain"));
    server_.seed("alice", "Deep", nested_message("multiparts", 100, false));
    server_.seed("alice", "Deep", nested_message("attached messages", 60, true));
    server_.seed("alice", "Deep", make_message("plain copy"));
    filters_ = FilterSettings{};
    filters_.maintain_folder_tree = true;
    c.set(filters_);
    Status st = run(c.folders, c.label);
    ASSERT_TRUE(st) << st.error();
    for (const auto& [folder, subs] : c.expected)
      EXPECT_EQ(subjects(server_.read("bob", folder)), subs) << folder;
  }
}

TEST_F(MigrationLoop, PauseHoldsResumeContinuesStopEnds) {
  for (int i = 0; i < 3; ++i) server_.seed("alice", "INBOX", make_message("m" + std::to_string(i)));
  server_.seed("alice", "Later", make_message("later"));

  // Paused before the first message: the run holds with the target folder made, nothing copied.
  control_->set(Control::Paused);
  std::atomic<bool> done{false};
  Status result;
  std::thread runner([&] {
    result = run({"INBOX", "Later"});
    done = true;
  });
  auto folder_made = [&] {
    auto f = server_.folders("bob");
    return std::find(f.begin(), f.end(), "Copy/INBOX") != f.end();
  };
  while (!folder_made()) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(700ms);  // longer than one pause step
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(server_.read("bob", "Copy/INBOX").empty());

  // Resume, then stop from the second message's progress report.
  on_progress_ = [&](uint32_t current) {
    if (current == 2) control_->set(Control::Stopped);
  };
  control_->set(Control::Running);
  runner.join();
  ASSERT_TRUE(result);  // a stop is a success
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 2u);
  EXPECT_TRUE(server_.read("bob", "Copy/Later").empty());
  // The unfinished folder's history says how far it got; the one not begun has none.
  EXPECT_EQ(in_doubt_through("INBOX"), 2u);
  EXPECT_FALSE(recorded("Later"));
}

TEST_F(MigrationLoop, StopBeforeTheCopyStillPreparesTheFirstFolder) {
  server_.seed("alice", "INBOX", make_message("one"));
  server_.seed("alice", "Later", make_message("later"));
  control_->set(Control::Stopped);  // a stop that came while the folders were surveyed
  ASSERT_TRUE(run({"INBOX", "Later"}));
  EXPECT_EQ(server_.folders("bob"), (std::vector<std::string>{"Copy", "Copy/INBOX", "INBOX"}));
  EXPECT_TRUE(server_.read("bob", "Copy/INBOX").empty());
  EXPECT_TRUE(reports_.empty());
  EXPECT_FALSE(recorded("INBOX"));
}

TEST_F(MigrationLoop, DeltaRunCopiesOnlyMailThatArrivedSince) {
  server_.seed("alice", "INBOX", make_message("old one"), {}, "01-Jan-2020 10:00:00 +0000");
  server_.seed("alice", "INBOX", make_message("old two"), {}, "02-Jan-2020 10:00:00 +0000");
  filters_.delta_migration = true;
  auto before = UtcDateTime::now();
  ASSERT_TRUE(run({"INBOX"}));
  auto first = recorded("INBOX");
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before);

  // New mail, one with an old date (moved in from elsewhere): both are new to the folder.
  server_.seed("alice", "INBOX", make_message("new one"));
  server_.seed("alice", "INBOX", make_message("old three"), {}, "03-Jan-2020 10:00:00 +0000");
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(subjects(server_.read("bob", "Copy/INBOX")),
            (std::vector<std::string>{"new one", "old one", "old three", "old two"}));
  EXPECT_GE(*recorded("INBOX"), *first);

  // Nothing new: nothing copied, not even the highest UID that "UID n:*" always answers.
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 4u);
  EXPECT_TRUE(reports_.empty());

  // The history is recorded without delta too; a run without delta copies everything again.
  filters_.delta_migration = false;
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 8u);
}

TEST_F(MigrationLoop, DeltaRunAfterAFullRunCopiesNothingTwice) {
  for (const char* s : {"a", "b", "c"}) server_.seed("alice", "INBOX", make_message(s));
  server_.seed("alice", "Sent", make_message("sent"));
  ASSERT_TRUE(run({"INBOX", "Sent"}));  // not a delta run: records all the same
  filters_.delta_migration = true;
  ASSERT_TRUE(run({"INBOX", "Sent"}));
  ASSERT_TRUE(run({"INBOX", "Sent"}));
  EXPECT_EQ(subjects(server_.read("bob", "Copy/INBOX")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(subjects(server_.read("bob", "Copy/Sent")), std::vector<std::string>{"sent"});

  server_.seed("alice", "Sent", make_message("sent later"));
  ASSERT_TRUE(run({"INBOX", "Sent"}));
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 3u);
  EXPECT_EQ(subjects(server_.read("bob", "Copy/Sent")),
            (std::vector<std::string>{"sent", "sent later"}));
}

TEST_F(MigrationLoop, DeltaRunIntoAnotherPlaceOrWithOtherFiltersCopiesEverything) {
  server_.seed("alice", "INBOX", make_message("from ann", "ann@example.org"));
  server_.seed("alice", "INBOX", make_message("from cy", "cy@example.org"));
  filters_.delta_migration = true;
  filters_.search_from = "ann@";
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(subjects(server_.read("bob", "Copy/INBOX")), std::vector<std::string>{"from ann"});

  // Another label: everything the filters take, again.
  ASSERT_TRUE(run({"INBOX"}, "Other"));
  EXPECT_EQ(subjects(server_.read("bob", "Other/INBOX")), std::vector<std::string>{"from ann"});

  // Wider filters: the message the narrower run left out is copied, and the one it took again
  // (the history of other filters does not apply).
  filters_.search_from.clear();
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(subjects(server_.read("bob", "Copy/INBOX")),
            (std::vector<std::string>{"from ann", "from ann", "from cy"}));

  // Another server with the same account name: a full copy.
  const test::Dovecot& other = test::dovecot_with_separator('.');
  other.remove_all_mail("bob");
  reports_.clear();
  ASSERT_TRUE(migrate_mailboxes({"INBOX"}, filters_, server_.account("alice"), other.account("bob"),
                                "Copy", control_, nullptr, history_));
  EXPECT_EQ(other.messages("bob", "Copy.INBOX").size(), 2u);
  // ... and the first server's record is still there: nothing new to copy into it.
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 3u);
}

TEST_F(MigrationLoop, FailuresEndTheRunWithTheirText) {
  server_.seed("alice", "INBOX", make_message("one"));
  server_.seed("alice", "INBOX", make_message("two"));

  // The target refuses the folder name: the first APPEND fails.
  filters_.maintain_folder_tree = false;
  Status st = run({"INBOX"}, "~bad");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to append message to target: No Response: Invalid mailbox "
                             "name: Begins with '~'",
                             0),
            0u)
      << st.error();
  EXPECT_FALSE(recorded("INBOX"));

  // An empty label without the folder tree: refused before any connection.
  st = run({"INBOX"}, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "A target folder name is required when the folder tree is not kept");

  // A line break in a search text: refused before anything is sent.
  filters_.maintain_folder_tree = true;
  filters_.search_subject = "x\r\nA1 DELETE INBOX";
  st = run({"INBOX"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("line break"), std::string::npos);
  filters_.search_subject.clear();

  // A folder that cannot be opened ends the run, except the provider folder names.
  st = run({"Missing"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("No Response: ", 0), 0u) << st.error();
  ASSERT_TRUE(run({"Calendar", "contacts"}));  // passed over: nothing to copy
  EXPECT_EQ(server_.folders("bob"), std::vector<std::string>{"INBOX"});
  st = run({"Journals"});  // a display name, not one of the passed-over names
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("No Response: ", 0), 0u) << st.error();

  // Login failure of the source.
  AccountConfig wrong = server_.account("alice");
  wrong.pass = "nope";
  st = migrate_mailboxes({"INBOX"}, filters_, wrong, server_.account("bob"), "Copy", control_,
                         nullptr, history_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Login failed: No Response: ", 0), 0u) << st.error();
}

TEST_F(MigrationLoop, AllFoldersEmptySucceedsWithoutTouchingTheTarget) {
  server_.create("alice", "A");
  server_.create("alice", "B");
  ASSERT_TRUE(run({"A", "B"}));
  EXPECT_EQ(server_.folders("bob"), std::vector<std::string>{"INBOX"});
  EXPECT_TRUE(reports_.empty());
}

TEST_F(MigrationLoop, FolderReplacedBetweenSurveyAndCopyEndsTheRun) {
  server_.seed("alice", "A", make_message("a"));
  server_.seed("alice", "B", make_message("b old"));
  // While A is copied, B is deleted and made anew: its UIDs now name other messages.
  on_progress_ = [&](uint32_t current) {
    if (current != 1) return;
    server_.remove_folder("alice", "B");
    server_.seed("alice", "B", make_message("b new"));
  };
  Status st = run({"A", "B"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The folder B changed its UIDVALIDITY during the migration");
  EXPECT_TRUE(server_.read("bob", "Copy/B").empty());
}

// A message deleted on the source while the run goes on (by another mail program) is passed
// over: the run succeeds, the target holds every other message once, the last report counts it
// out of the total, and a delta run afterwards
// copies nothing. The message goes while the first folder is copied, from the second one, which
// STATUS counted, or which was searched up front and whose UIDs still name it: its body fetch,
// or the filters' header pass, then finds nothing.
TEST_F(MigrationLoop, AMessageDeletedDuringTheRunIsPassedOver) {
  const struct {
    const char* what;
    std::function<void(FilterSettings&)> set;
  } cases[] = {
      {"counted by STATUS", [](FilterSettings&) {}},
      {"searched up front", [](FilterSettings& f) { f.search_from = "example.org"; }},
      {"inspected by the filters",
       [](FilterSettings& f) {
         f.search_from = "example.org";
         f.remove_duplicates = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    filters_ = {};
    SetUp();
    for (const auto& entry : fs::directory_iterator(history_)) fs::remove_all(entry.path());
    c.set(filters_);
    for (const char* s : {"a", "b"}) server_.seed("alice", "INBOX", make_message(s));
    for (const char* s : {"l1", "l2", "l3", "l4"}) server_.seed("alice", "Lists", make_message(s));
    bool deleted = false;
    on_progress_ = [&](uint32_t current) {
      if (current != 1 || deleted) return;
      deleted = true;
      test::dovecot().expunge("alice", "Lists", 2);  // "l2"
    };

    Status st = run({"INBOX", "Lists"});
    on_progress_ = nullptr;
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(subjects(server_.read("bob", "Copy/INBOX")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(subjects(server_.read("bob", "Copy/Lists")),
              (std::vector<std::string>{"l1", "l3", "l4"}));
    // The deleted message leaves the total: the run ends at "5 of 5".
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().current, 5u);
    EXPECT_EQ(reports_.back().total, 5u);

    filters_.delta_migration = true;
    ASSERT_TRUE(run({"INBOX", "Lists"}));
    EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 2u);
    EXPECT_EQ(server_.read("bob", "Copy/Lists").size(), 3u);
  }
}

}  // namespace
}  // namespace qo
