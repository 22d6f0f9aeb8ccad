// Whole export runs over IMAP: the private Dovecot as the source, a fake converter that records
// what it receives, and the fake provider for virtual folders.
#include <gtest/gtest.h>

#include <future>

#include "cloud_items/item_mime.h"
#include "dovecot_fixture.h"
#include "export/export_run.h"
#include "export_test_support.h"
#include "fake_provider.h"
#include "records/reply_json.h"

namespace qo {
namespace {

using nlohmann::json;
using test::ConvertLine;
using test::FakeConverter;
using test::RecordingApp;
using test::sample_message;

// A multipart/mixed message (an attachment).
std::string mixed_message(const std::string& subject) {
  // Runs whole exports through export_with_converter with an IMAP test server as the source. SetUp
  // empties the account's mail, each test seeds messages, and run starts a fresh FakeConverter for
  // every export. Tests then check the converter's lines (the init line, one convert line per
  // message and the done line), the progress payloads the RecordingApp received, flags, and the
  // history file. app_.on_event runs on each event the app receives, and tests use it to stop,
  // pause or replace a folder mid-run.
  return "From: a@example.org\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n--b\r\nContent-Type: "
         "application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nJVBERg==\r\n"
         "--b--\r\n";
}

class ExportImap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server fixture is shared across tests, so the mail is removed first and each test starts
    // from an empty account.
    dovecot_ = &test::dovecot();
    dovecot_->remove_all_mail("alice");
    app_.data_dir = data_.path();
    source_ = dovecot_->account("alice");
    filters_.naming_convention = "Original";
  }

  void seed(const std::string& folder, const std::string& message) {
    dovecot_->seed("alice", folder, message);
  }

  // One export run into a fresh recording converter; waits until the converter saw its input end.
  Status run(const std::vector<std::string>& folders) {
    // A new converter per run, so lines() and converted() cover only the latest run.
    converter_ = std::make_unique<FakeConverter>(test::recording_converter());
    ExportOptions options{converter_->settings()};
    Status st = export_with_converter(&app_, source_, folders, "eml", "/out/alice", filters_,
                                      control_, progress_, options);
    // The converter can see its input end after export_with_converter has returned, so this polls
    // until it has; only then is lines() complete.
    EXPECT_TRUE(test::eventually([&] { return converter_->input_closed(); }));
    return st;
  }

  std::vector<std::string> lines() const { return converter_->received(); }
  std::vector<ConvertLine> converted() const {
    std::vector<ConvertLine> out;
    for (const std::string& line : lines())
      if (auto c = test::read_convert_line(line)) out.push_back(*c);
    return out;
  }
  std::vector<std::string> converted_subjects() const {
    std::vector<std::string> out;
    for (const ConvertLine& c : converted()) {
      size_t at = c.message.find("Subject: ");
      // at + 9 skips the nine characters of "Subject: ", and the subject runs up to the next CRLF.
      out.push_back(c.message.substr(at + 9, c.message.find("\r\n", at) - at - 9));
    }
    return out;
  }
  // The init line is built from filters_, so it matches only while filters_ still holds the run's
  // settings.
  std::string init_line() const { return converter_init_line("eml", "/out/alice", filters_); }
  std::string flags(const std::string& folder) const {
    std::string out;
    dovecot_->doveadm({"fetch", "-u", "alice", "flags", "mailbox", folder}, "", out);
    return out;
  }

  const test::Dovecot* dovecot_ = nullptr;
  test::TempDir data_;
  RecordingApp app_;
  AccountConfig source_;
  FilterSettings filters_;
  std::shared_ptr<ControlByte> control_ = std::make_shared<ControlByte>();
  ProgressManager progress_;
  std::unique_ptr<FakeConverter> converter_;
};

TEST_F(ExportImap, ChosenFoldersReachTheConverterByteForByte) {
  // The body mixes a valid UTF-8 sequence with a lone \xE9 byte and a CRLF; the convert line must
  // carry them unchanged.
  const std::string m1 = sample_message("one", "<1@x>", "caf\xC3\xA9 and \xE9\r\n");
  const std::string m2 = sample_message("two");
  const std::string m3 = sample_message("three", "<3@x>");
  seed("INBOX", m1);
  seed("INBOX", m2);
  // A hierarchy name with an embedded space and double quotes.
  seed("Work/Sub \"q\"", m3);

  ASSERT_TRUE(run({"INBOX", "Work/Sub \"q\""}));

  EXPECT_EQ(lines(), (std::vector<std::string>{init_line(), converter_convert_line(m1, "INBOX"),
                                               converter_convert_line(m2, "INBOX"),
                                               converter_convert_line(m3, "Work/Sub \"q\""),
                                               std::string(kConverterDoneLine)}));
  // One progress payload per message, each carrying the total over both folders: 3.
  EXPECT_EQ(
      app_.payloads("migration-progress"),
      (std::vector<std::string>{
          R"({"current":1,"total":3,"folder":"INBOX","is_running":true,"kind":"export"})",
          R"({"current":2,"total":3,"folder":"INBOX","is_running":true,"kind":"export"})",
          R"({"current":3,"total":3,"folder":"Work/Sub \"q\"","is_running":true,"kind":"export"})"}));
  EXPECT_FALSE(progress_.progress->get().is_running);
  // The source is read without a trace: no \Seen.
  EXPECT_EQ(flags("INBOX").find("Seen"), std::string::npos) << flags("INBOX");
  // Each exported folder is recorded in the history under the output path.
  std::string history = test::read_file(data_.path() / "migration_history.json");
  EXPECT_NE(history.find("target_path=/out/alice"), std::string::npos) << history;
  // The quotes of the folder name appear JSON-escaped in the history.
  EXPECT_NE(history.find("\"Work/Sub \\\"q\\\"\""), std::string::npos) << history;
}

TEST_F(ExportImap, EveryListedFolderWhenNoneIsChosen) {
  seed("INBOX", sample_message("in"));
  seed("Work", sample_message("work"));
  dovecot_->create_mailbox("alice", "Parent/Child");
  seed("Parent/Child", sample_message("child"));

  ASSERT_TRUE(run({}));
  std::vector<std::string> subjects = converted_subjects();
  // Sorted, because the test does not fix the order in which folders are listed.
  std::sort(subjects.begin(), subjects.end());
  // Parent itself holds no messages, so only three subjects appear.
  EXPECT_EQ(subjects, (std::vector<std::string>{"child", "in", "work"}));
  EXPECT_EQ(lines().back(), kConverterDoneLine);
}

TEST_F(ExportImap, Filters) {
  struct Case {
    const char* what;
    std::function<void(FilterSettings&)> set;
    std::vector<std::pair<std::string, std::string>> seeds;  // folder, message
    std::vector<std::string> folders;
    std::vector<std::string> want_subjects;
    uint32_t want_total;  // in the last progress record
  };
  // Case one: b and d share <d@x> with a, while c and e have no Message-ID and are kept, giving a
  // total of 3. Case three: the subject in the mail has single spaces around say "hi\", so the
  // filter's extra spaces play no part in the match.
  const Case cases[] = {
      {"duplicates by Message-ID across folders; none without one",
       [](FilterSettings& f) { f.remove_duplicates = true; },
       {{"INBOX", sample_message("a", "<d@x>")},
        {"INBOX", sample_message("b", "<d@x>")},
        {"INBOX", sample_message("c")},
        {"Sent", sample_message("d", "<d@x>")},
        {"Sent", sample_message("e")}},
       {"INBOX", "Sent"},
       {"a", "c", "e"},
       3},
      {"attachments left out",
       [](FilterSettings& f) { f.exclude_attachments = true; },
       {{"INBOX", mixed_message("with file")}, {"INBOX", sample_message("plain")}},
       {"INBOX"},
       {"plain"},
       1},
      {"a subject holding quotes and a backslash is searched as it is",
       [](FilterSettings& f) { f.search_subject = "  say \"hi\\\"  "; },
       {{"INBOX", sample_message("they say \"hi\\\" twice")}, {"INBOX", sample_message("hi")}},
       {"INBOX"},
       {"they say \"hi\\\" twice"},
       1},
      {"empty folders and a missing Calendar are passed over",
       [](FilterSettings& f) { f.exclude_empty_folders = true; },
       {{"INBOX", sample_message("only")}, {"Empty", ""}},
       {"Empty", "Calendar", "INBOX"},
       {"only"},
       1},
  };
  for (const Case& c : cases) {
    dovecot_->remove_all_mail("alice");
    // An empty message string means create the folder with no mail.
    for (const auto& [folder, message] : c.seeds) {
      if (message.empty())
        dovecot_->create_mailbox("alice", folder);
      else
        seed(folder, message);
    }
    // Reset per case, so one case's filter does not carry into the next.
    filters_ = FilterSettings{};
    c.set(filters_);
    // Cleared, so the last progress payload below belongs to this case.
    app_.clear();
    Status st = run(c.folders);
    ASSERT_TRUE(st) << c.what << ": " << st.error();
    EXPECT_EQ(converted_subjects(), c.want_subjects) << c.what;
    ASSERT_FALSE(app_.payloads("migration-progress").empty()) << c.what;
    EXPECT_EQ(json::parse(app_.payloads("migration-progress").back())["total"], c.want_total)
        << c.what;
  }
}

// The filters decide over the whole folder before any body comes, yet each left-out message
// lowers the total only when the export reaches its place; a left-out last message is told by a
// last report of the final count.
TEST_F(ExportImap, LeftOutMessagesLowerTheTotalInTurn) {
  // b and d repeat a's Message-ID. After a: current 1, total 4. b is left out, so total 3. c:
  // current 2, total 3. d is left out last, giving a closing record of current 2, total 2.
  seed("INBOX", sample_message("a", "<d@x>"));
  seed("INBOX", sample_message("b", "<d@x>"));
  seed("INBOX", sample_message("c"));
  seed("INBOX", sample_message("d", "<d@x>"));
  filters_.remove_duplicates = true;
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(converted_subjects(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(app_.payloads("migration-progress"),
            (std::vector<std::string>{
                R"({"current":1,"total":4,"folder":"INBOX","is_running":true,"kind":"export"})",
                R"({"current":2,"total":3,"folder":"INBOX","is_running":true,"kind":"export"})",
                R"({"current":2,"total":2,"folder":"INBOX","is_running":true,"kind":"export"})"}));
}

TEST_F(ExportImap, NothingToExportStillEndsTheConverterInput) {
  seed("INBOX", sample_message("old"));
  filters_.is_date_filter_enabled = true;
  // The date lies past all seeded mail, so every message is filtered out.
  filters_.date_from = "2999-01-01";
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{init_line(), std::string(kConverterDoneLine)}));
}

TEST_F(ExportImap, FailuresEndTheInputWithoutTheDoneLine) {
  struct Case {
    const char* what;
    std::function<void(AccountConfig&)> account;
    std::vector<std::string> folders;
    std::string want_prefix;
  };
  // Even though INBOX exists and comes first, the missing Archive leaves only the init line: no
  // convert line and no done line.
  const Case cases[] = {
      {"wrong password", [](AccountConfig& a) { a.pass = "wrong"; }, {"INBOX"}, "Login failed: "},
      {"a folder that does not exist",
       [](AccountConfig&) {},
       {"INBOX", "Archive"},
       "No Response: "},
  };
  seed("INBOX", sample_message("one"));
  for (const Case& c : cases) {
    // Restored per case, because the first case changes the password.
    source_ = dovecot_->account("alice");
    c.account(source_);
    Status st = run(c.folders);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().rfind(c.want_prefix, 0), 0u) << c.what << ": " << st.error();
    EXPECT_EQ(lines(), std::vector<std::string>{init_line()}) << c.what;
    EXPECT_FALSE(progress_.progress->get().is_running) << c.what;
  }
}

// A folder deleted and made anew between the count and its turn: its UIDs now name other
// messages, none of which the count chose. The run ends before reading any of them.
TEST_F(ExportImap, FolderReplacedBetweenCountAndExportEndsTheRun) {
  seed("A", sample_message("a"));
  seed("B", sample_message("b old"));
  bool replaced = false;
  // On the first progress event, which follows A's only message, B is deleted and recreated with
  // new mail.
  app_.on_event = [&](const std::string& event, const std::string&) {
    if (event != "migration-progress" || replaced) return;
    replaced = true;
    dovecot_->delete_mailbox("alice", "B");
    seed("B", sample_message("b new"));
  };
  Status st = run({"A", "B"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "The folder B changed its UIDVALIDITY during the export");
  EXPECT_EQ(converted_subjects(), std::vector<std::string>{"a"});
  EXPECT_EQ(lines().back(), converter_convert_line(sample_message("a"), "A"));
  // Cleared, because the hook captures this test's locals.
  app_.on_event = nullptr;
}

TEST_F(ExportImap, StopAfterTheFirstMessage) {
  for (const char* s : {"a", "b", "c"}) seed("INBOX", sample_message(s));
  app_.on_event = [&](const std::string& event, const std::string&) {
    // Stops at the first progress event, so only a is converted.
    if (event == "migration-progress") control_->set(Control::Stopped);
  };
  // With delta migration on, the stopped position is recorded and the second run picks up b and c.
  filters_.delta_migration = true;
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(converted_subjects(), std::vector<std::string>{"a"});
  EXPECT_EQ(lines().back(), kConverterDoneLine);
  EXPECT_FALSE(progress_.progress->get().is_running);
  // The folder in hand is recorded as far as the converter wrote it: the next run goes on there.
  app_.on_event = nullptr;
  // Without this, the second run would start under Stopped.
  control_->set(Control::Running);
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(converted_subjects(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(ExportImap, PauseHoldsTheNextMessageUntilResumed) {
  for (const char* s : {"a", "b"}) seed("INBOX", sample_message(s));
  std::promise<void> paused;
  bool first = true;
  // On the first progress event only, the run is paused and the waiting thread is signalled.
  app_.on_event = [&](const std::string& event, const std::string&) {
    if (event != "migration-progress" || !first) return;
    first = false;
    control_->set(Control::Paused);
    paused.set_value();
  };
  auto resumed = std::async(std::launch::async, [&] {
    paused.get_future().wait();
    // Waits one second, so a run that ignored the pause would have moved past message 1.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint32_t while_paused = progress_.progress->get().current;
    // set_if changes the state only if it is still Paused.
    control_->set_if(Control::Paused, Control::Running);
    return while_paused;
  });
  ASSERT_TRUE(run({"INBOX"}));
  // get() waits for the other thread; while paused, current stayed at 1.
  EXPECT_EQ(resumed.get(), 1u);
  EXPECT_EQ(converted_subjects(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ExportImap, DeltaRunTakesOnlyNewMail) {
  filters_.delta_migration = true;
  seed("INBOX", sample_message("first"));
  ASSERT_TRUE(run({"INBOX"}));
  seed("INBOX", sample_message("second"));
  // The second run converts only the message seeded after the first run.
  ASSERT_TRUE(run({"INBOX"}));
  EXPECT_EQ(converted_subjects(), std::vector<std::string>{"second"});
}

TEST_F(ExportImap, VirtualItemsCarryTheirOwnData) {
  test::FakeProvider google;
  test::ScopedEnv calendar("QO_GOOGLE_CALENDAR_BASE_URL", google.base_url());
  // The listing gives one event id, and the item request supplies the event's data.
  google.reply_json("GET", "/calendar/v3/calendars/primary/events",
                    {{"items", {{{"id", "ev1"}, {"summary", "Planning, week 12"}}}}});
  google.reply_json("GET", "/calendar/v3/calendars/primary/events/ev1",
                    {{"start", {{"dateTime", "2024-03-18T09:00:00Z"}}},
                     {"end", {{"dateTime", "2024-03-18T10:00:00Z"}}},
                     {"location", "Room 4"}});
  seed("INBOX", sample_message("mail"));

  ASSERT_TRUE(run({"virtual_calendar", "INBOX"}));
  std::vector<ConvertLine> got = converted();
  ASSERT_EQ(got.size(), 2u);
  // INBOX comes first even though virtual_calendar was chosen first.
  EXPECT_EQ(got[0].folder, "INBOX");
  EXPECT_EQ(got[1].folder, "virtual_calendar");
  EXPECT_NE(got[1].message.find("X-Quorvane-Virtual-Type: virtual_calendar"), std::string::npos);
  // The item's own data is used, not virtual_item_placeholder's content.
  EXPECT_EQ(got[1].message.find(virtual_item_placeholder("virtual_calendar")->content),
            std::string::npos);

  // A listing that is not JSON makes the run fail; the error carries the folder-named prefix and
  // an OAuth2 hint.
  google.reply("GET", "/calendar/v3/calendars/primary/events",
               {200, "not json", "application/json"});
  Status st = run({"INBOX", "virtual_calendar"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to fetch items from virtual_calendar: ", 0), 0u) << st.error();
  EXPECT_NE(st.error().find(". Make sure you are using OAuth2 for Calendar/Contacts."),
            std::string::npos);
}

// A stop while the provider holds a request unanswered (the virtual folder's listing, one item)
// breaks that request off: the run ends with success long before the connection's own stall limit
// (120 s), and only what came before reached the converter.
TEST_F(ExportImap, StopBreaksOffAProviderRequestThatIsNeverAnswered) {
  test::FakeProvider google;
  test::ScopedEnv calendar("QO_GOOGLE_CALENDAR_BASE_URL", google.base_url());
  const std::string events = "/calendar/v3/calendars/primary/events";
  seed("INBOX", sample_message("mail"));
  struct Case {
    const char* what;
    std::string method, target;  // the request left unanswered
    std::vector<std::string> subjects;
  } cases[] = {
      {"the calendar's items", "GET", events, {}},
      {"the second item", "GET", events + "/ev2", {"mail", "Calendar Appointment"}},
  };
  size_t stalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replies are re-registered per case, since the previous case left one target stalled.
    google.reply_json("GET", events, {{"items", {{{"id", "ev1"}}, {{"id", "ev2"}}}}});
    for (const char* id : {"ev1", "ev2"})
      google.reply_json("GET", events + "/" + id, {{"summary", id}});
    google.reply(c.method, c.target, {.send = test::CannedReply::Send::StallAfterHeaders});
    Status st = test::run_and_stop_when_stalled(
        google, ++stalls,
        [&] {
          return run({"INBOX", "virtual_calendar"});
        },
        [&] { control_->set(Control::Stopped); });
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(converted_subjects(), c.subjects);
  }
}

}  // namespace
}  // namespace qo
