// Virtual folders of a Google source migrated as messages: IMAP against a private Dovecot reached
// under a Google-like host name, the REST services against the fake provider. The host name
// resolves only inside the private mount namespace the test is started in (see CMakeLists.txt);
// elsewhere the test skips.
#include <gtest/gtest.h>
#include <netdb.h>

#include <filesystem>

#include "fake_provider.h"
#include "mail_server.h"
#include "migration/migration.h"
#include "records/base64.h"
#include "source_reading/sync_history.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::MailServer;
using test::make_message;

constexpr const char* kGoogleHost = "imap.gmail.test";

bool resolves(const char* host) {
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, nullptr, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

// The decoded attachment of an item message (its one Base64 line).
std::string attachment_of(const std::string& message) {
  auto at = message.find("Content-Disposition: attachment");
  at = message.find("\r\n\r\n", at);
  auto end = message.find("\r\n", at + 4);
  auto out = base64::decode(message.substr(at + 4, end - at - 4));
  EXPECT_TRUE(out);
  return out.value_or("");
}

class MigrationVirtual : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!resolves(kGoogleHost)) GTEST_SKIP() << kGoogleHost << " does not resolve here";
    server_.reset("alice");
    server_.reset("bob");
    source_ = server_.account("alice");
    source_.server = kGoogleHost;
    filters_.maintain_folder_tree = true;
    provider_.reply_json("GET", "/calendar/v3/calendars/primary/events",
                         {{"items",
                           {{{"id", "ev1"},
                             {"summary", "Planning, week 12"},
                             {"organizer", {{"email", "org@example.org"}}},
                             {"start", {{"dateTime", "2024-03-18T09:00:00Z"}}}}}}});
    provider_.reply_json("GET", "/calendar/v3/calendars/primary/events/ev1",
                         {{"start", {{"dateTime", "2024-03-18T09:00:00Z"}}},
                          {"end", {{"dateTime", "2024-03-18T10:00:00Z"}}},
                          {"location", "Room 4"}});
    provider_.reply_json(
        "GET", "/v1/people/me/connections",
        {{"connections",
          {{{"resourceName", "people/c1"},
            {"names", {{{"displayName", "Ann Example"}}}},
            {"emailAddresses", {{{"value", "ann@example.org"}}}}},
           {{"resourceName", "people/c2"}, {"names", {{{"displayName", "Bo Beispiel"}}}}}}}});
    provider_.reply_json("GET", "/v1/people/c1", {{"phoneNumbers", {{{"value", "+1 555 0100"}}}}});
    provider_.reply_json("GET", "/v1/people/c2", nlohmann::json::object());
  }

  Status run(const std::vector<std::string>& folders, const std::string& label = "Copy") {
    reports_.clear();
    MigrationProgressFn progress = [this](uint32_t c, uint32_t t, const std::string& f) {
      reports_.push_back({c, t, f});
    };
    return migrate_mailboxes(folders, filters_, source_, server_.account("bob"), label, control_,
                             progress, history_);
  }

  MailServer& server_ = MailServer::get();
  test::FakeProvider provider_;
  test::ScopedEnv calendar_{"QO_GOOGLE_CALENDAR_BASE_URL", provider_.base_url()};
  test::ScopedEnv people_{"QO_GOOGLE_PEOPLE_BASE_URL", provider_.base_url()};
  test::ScopedEnv tasks_{"QO_GOOGLE_TASKS_BASE_URL", provider_.base_url()};
  AccountConfig source_;
  FilterSettings filters_;
  std::shared_ptr<ControlByte> control_ = std::make_shared<ControlByte>();
  test::TempDir history_dir_{"qo-migvirt"};
  const fs::path history_ = history_dir_.path();
  struct Report {
    uint32_t current, total;
    std::string folder;
  };
  std::vector<Report> reports_;
};

TEST_F(MigrationVirtual, ItemsBecomeMessagesCarryingTheirOwnData) {
  server_.seed("alice", "INBOX", make_message("mail"));
  // journals are not offered by a Google source and are passed over.
  ASSERT_TRUE(run({"virtual_contacts", "INBOX", "virtual_journals", "virtual_calendar"}));

  EXPECT_EQ(server_.read("bob", "Copy/INBOX").size(), 1u);
  auto events = server_.read("bob", "Copy/virtual_calendar");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes.rfind("Subject: Calendar Appointment\r\n"
                                  "X-Quorvane-Virtual-Type: virtual_calendar\r\n",
                                  0),
            0u);
  EXPECT_NE(events[0].bytes.find("filename=\"event.ics\""), std::string::npos);
  std::string ics = attachment_of(events[0].bytes);
  EXPECT_NE(ics.find("BEGIN:VEVENT\r\n"), std::string::npos) << ics;
  EXPECT_NE(ics.find("SUMMARY:Planning\\, week 12\r\n"), std::string::npos) << ics;
  EXPECT_NE(ics.find("LOCATION:Room 4\r\n"), std::string::npos) << ics;

  auto contacts = server_.read("bob", "Copy/virtual_contacts");
  ASSERT_EQ(contacts.size(), 2u);
  std::vector<std::string> cards{attachment_of(contacts[0].bytes),
                                 attachment_of(contacts[1].bytes)};
  std::sort(cards.begin(), cards.end());
  EXPECT_NE(cards[0].find("FN:Ann Example\r\n"), std::string::npos) << cards[0];
  EXPECT_NE(cards[0].find("+1 555 0100"), std::string::npos) << cards[0];
  EXPECT_NE(cards[1].find("FN:Bo Beispiel\r\n"), std::string::npos) << cards[1];
  EXPECT_TRUE(server_.read("bob", "Copy/virtual_journals").empty());

  // Mail first, then calendar, then contacts; one report per message or item.
  ASSERT_EQ(reports_.size(), 4u);
  EXPECT_EQ(reports_[0].folder, "INBOX");
  EXPECT_EQ(reports_[1].folder, "virtual_calendar");
  EXPECT_EQ(reports_[3].folder, "virtual_contacts");
  EXPECT_EQ(reports_[3].current, 4u);
  EXPECT_EQ(reports_[3].total, 4u);
  // Virtual folders get no history.
  const HistoryKey key = migration_history_key(filters_, server_.account("bob"), "Copy");
  EXPECT_TRUE(get_folder_sync_state(history_, key, "INBOX"));
  EXPECT_FALSE(get_folder_sync_state(history_, key, "virtual_calendar"));
}

TEST_F(MigrationVirtual, ItemFailuresEndTheRunWithTheirText) {
  // The target refuses the folder name: the item's APPEND fails.
  filters_.maintain_folder_tree = false;
  Status st = run({"virtual_calendar"}, "~bad");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to migrate virtual item: No Response: ", 0), 0u) << st.error();

  // An item whose details cannot be read ends the run the same way; the items before it stay.
  filters_.maintain_folder_tree = true;
  provider_.reply("GET", "/v1/people/c2", {500, "upstream broke", "text/plain"});
  st = run({"virtual_contacts"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Failed to migrate virtual item: ", 0), 0u) << st.error();
  EXPECT_EQ(server_.read("bob", "Copy/virtual_contacts").size(), 1u);
  EXPECT_EQ(reports_.size(), 1u);
}

// The access token expires during the run: the item's request is sent again with a token renewed
// by the account's refresh token, and every item arrives with its data. A token that cannot be
// renewed ends the run with the reason; the item is never written with empty fields.
TEST_F(MigrationVirtual, AnAccessTokenExpiredDuringTheRunIsRenewed) {
  test::ScopedEnv oauth{"QO_GOOGLE_OAUTH_BASE_URL", provider_.base_url() + "/oauth"};
  provider_.reply_with("GET", "/v1/people/c2", [](const test::RecordedRequest& r) {
    if (r.header("authorization") == "Bearer renewed-during-run")
      return test::CannedReply{200, R"({"organizations":[{"name":"Beispiel AG"}]})"};
    return test::CannedReply{401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})"};
  });
  source_.client_id = "client";

  source_.refresh_token = "refresh-renewable";
  provider_.reply_json("POST", "/oauth/token", {{"access_token", "renewed-during-run"}});
  ASSERT_TRUE(run({"virtual_contacts"}));
  auto contacts = server_.read("bob", "Copy/virtual_contacts");
  ASSERT_EQ(contacts.size(), 2u);
  std::string cards = attachment_of(contacts[0].bytes) + attachment_of(contacts[1].bytes);
  EXPECT_NE(cards.find("ORG:Beispiel AG\r\n"), std::string::npos) << cards;

  server_.reset("bob");
  source_.refresh_token = "refresh-revoked";
  provider_.reply_json("POST", "/oauth/token", {{"error", "invalid_grant"}}, 400);
  Status st = run({"virtual_contacts"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Failed to migrate virtual item: The provider refused the access token (HTTP 401), and "
            "it could not be renewed: Failed to refresh token: {\"error\":\"invalid_grant\"}");
  EXPECT_EQ(server_.read("bob", "Copy/virtual_contacts").size(), 1u);
}

TEST_F(MigrationVirtual, FailedListingEndsTheRunBeforeAnythingIsWritten) {
  server_.seed("alice", "INBOX", make_message("mail"));
  provider_.reply("GET", "/v1/people/me/connections", {500, "upstream broke", "text/plain"});
  Status st = run({"INBOX", "virtual_contacts"});
  ASSERT_FALSE(st);
  EXPECT_EQ(server_.folders("bob"), std::vector<std::string>{"INBOX"});
  EXPECT_TRUE(reports_.empty());
}

// A stop while the provider holds a request unanswered (the listing, one item's details) breaks
// it off: the run ends with success long before the connection's own stall limit (120 s), and the
// target holds only what was appended before.
TEST_F(MigrationVirtual, StopBreaksOffAProviderRequestThatIsNeverAnswered) {
  struct Case {
    const char* what;
    std::string target;  // the request left unanswered
    size_t contacts;     // messages in the target's contacts folder afterwards
  } cases[] = {
      {"the listing", "/v1/people/me/connections", 0},
      {"the second item", "/v1/people/c2", 1},
  };
  size_t stalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // fresh mailboxes and the good replies, then the one left unanswered
    provider_.reply("GET", c.target, {.send = test::CannedReply::Send::StallAfterHeaders});
    control_->set(Control::Running);
    Status st = test::run_and_stop_when_stalled(
        provider_, ++stalls, [&] { return run({"virtual_contacts"}); },
        [&] { control_->set(Control::Stopped); });
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(server_.read("bob", "Copy/virtual_contacts").size(), c.contacts);
  }
}

}  // namespace
}  // namespace qo
