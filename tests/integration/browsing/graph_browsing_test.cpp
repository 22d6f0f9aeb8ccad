// The Microsoft Graph route of the browsing commands, against the fake provider server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browsing_test_support.h"
#include "fake_provider.h"
#include "imap_service/graph_mail.h"

namespace qo {
namespace {

using nlohmann::json;
using test::FakeProvider;
using test::ScopedEnv;

const char* kMessage =
    "From: a@example.com\r\nSubject: hi\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nbody text\r\n"
    "--b\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: "
    "base64\r\n\r\nJVBERg==\r\n--b--\r\n";

class GraphBrowsing : public ::testing::Test {
 protected:
  FakeProvider fake;
  // Members are built in declaration order, so `fake` exists and has its base URL before these two
  // set the Graph and login base URLs to it. Each `ScopedEnv` lasts as long as the fixture, so
  // every test sees both variables.
  ScopedEnv graph{"QO_MICROSOFT_GRAPH_BASE_URL", fake.base_url()};
  ScopedEnv login{"QO_MICROSOFT_LOGIN_BASE_URL", fake.base_url()};
  // The user holds characters that must not change the path.
  const std::string user_path = "/v1.0/users/ann%2F..%3Fx%40contoso.com";

  void SetUp() override {
    // The token path carries the account's `tenantId` ("tenant-1"). Every Graph run first POSTs
    // here and takes "app-token" from the reply.
    fake.reply_json("POST", "/tenant-1/oauth2/v2.0/token", {{"access_token", "app-token"}});
  }

  // Builds the browsing arguments for an app-only Graph account. Keys in `extra` overwrite the
  // defaults, and a null value stays in as null. "Client Secret missing" comes from
  // `{"clientSecret", nullptr}` this way.
  json account(json extra = json::object()) {
    json a = {{"server", "outlook.office365.com"},
              {"port", 993},
              {"user", "ann/..?x@contoso.com"},
              {"pass", "user-token-not-used"},
              {"useSsl", true},
              {"tenantId", "tenant-1"},
              {"clientId", "client-1"},
              {"clientSecret", "secret-1"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }

  // Every Graph GET carried the app-only token.
  void expect_app_token_on_gets() {
    // Only GETs are checked, because the one POST is the token request itself and has no bearer
    // header.
    for (const auto& r : fake.requests()) {
      if (r.method == "GET") {
        EXPECT_EQ(r.header("authorization"), "Bearer app-token") << r.path;
      }
    }
  }
};

TEST_F(GraphBrowsing, FolderListFollowsNextLinksAndReadsDefaults) {
  // The first page is asked for with `$select`. Later pages are fetched from `@odata.nextLink` as
  // given, so `second` keeps its own query.
  const std::string first = user_path + "/mailFolders?$select=displayName,id,totalItemCount";
  const std::string second = user_path + "/mailFolders?page=2";
  // The rows cover the defaults. A missing id or a non-string name reads as "". A negative or
  // fractional count reads as 0. A row that is not an object reads with every field defaulted.
  fake.reply_json("GET", first,
                  {{"value",
                    {{{"id", "f1"}, {"displayName", "Inbox"}, {"totalItemCount", 12}},
                     {{"displayName", "No id"}, {"totalItemCount", -3}},
                     {{"id", "f3"}, {"displayName", 7}, {"totalItemCount", 2.5}},
                     "not an object"}},
                   {"@odata.nextLink", fake.base_url() + second}});
  // 4294967297 is 2^32 + 1. The expected count of 1 is what remains of it in 32 bits.
  fake.reply_json(
      "GET", second,
      {{"value", {{{"id", "f4"}, {"displayName", "Archive"}, {"totalItemCount", 4294967297LL}}}}});

  auto reply = test::run_browsing("login_imap", account());
  ASSERT_TRUE(reply) << reply.error();
  // The four virtual rows come first with count 0 and a null delimiter, and every Graph folder
  // follows with delimiter "/".
  EXPECT_EQ(*reply, R"([{"id":"virtual_calendar","name":"Calendar","count":0,"delimiter":null},)"
                    R"({"id":"virtual_contacts","name":"Contacts","count":0,"delimiter":null},)"
                    R"({"id":"virtual_tasks","name":"Tasks","count":0,"delimiter":null},)"
                    R"({"id":"virtual_journals","name":"Journals","count":0,"delimiter":null},)"
                    R"({"id":"f1","name":"Inbox","count":12,"delimiter":"/"},)"
                    R"({"id":"","name":"No id","count":0,"delimiter":"/"},)"
                    R"({"id":"f3","name":"","count":0,"delimiter":"/"},)"
                    R"({"id":"","name":"","count":0,"delimiter":"/"},)"
                    R"({"id":"f4","name":"Archive","count":1,"delimiter":"/"}])");
  // There are three requests: one token POST and then one GET per page. Both pages therefore share
  // a single token.
  ASSERT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(fake.requests()[0].method, "POST");  // the app-only token first
  EXPECT_EQ(fake.requests()[1].target(), first);
  EXPECT_EQ(fake.requests()[2].target(), second);
  expect_app_token_on_gets();

  // No mail folders at all: the four virtual folders alone.
  fake.reply_json("GET", first, {{"value", json::array()}});
  // With an empty `value` and no next link, the list holds only the virtual rows, ending with
  // "virtual_journals".
  auto empty = test::run_browsing("login_imap", account());
  ASSERT_TRUE(empty) << empty.error();
  json rows = json::parse(*empty);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["id"], "virtual_journals");
}

TEST_F(GraphBrowsing, ErrorsAreReportedNotEmptySuccesses) {
  const std::string folders = user_path + "/mailFolders";
  struct Case {
    const char* what;
    std::function<void()> setup;
    json args;
    std::string command;
    std::string error;
  };
  const std::string messages = user_path + "/mailFolders/f1/messages";
  const std::string value = user_path + "/messages/m1/$value";
  // Each case prepares the fake and expects the run to fail with exactly `error`. This keeps a
  // failed Graph call from turning into an empty list or page.
  const Case cases[] = {
      {"error object",
       [&] {
         // A JSON error object supplies `error.message` after the status: "Graph request failed
         // (403): Access denied".
         fake.reply_json("GET", folders, {{"error", {{"code", "x"}, {"message", "Access denied"}}}},
                         403);
       },
       account(), "login_imap", "Graph request failed (403): Access denied"},
      {"error without a message",
       [&] {
         // A non-JSON error body is used as the message text as it stands.
         fake.reply("GET", messages, {500, "upstream broke", "text/plain"});
       },
       account({{"folder", "f1"}, {"offset", 0}, {"limit", 50}}), "fetch_emails",
       "Graph request failed (500): upstream broke"},
      {"details of an unknown message",
       [&] {
         fake.reply_json("GET", value, {{"error", {{"message", "Not found"}}}}, 404);
       },
       account({{"folder", "f1"}, {"uid", "m1"}}), "fetch_email_details",
       "Graph request failed (404): Not found"},
      {"next link to another host",
       [&] {
         // The next link points at a host other than the fake's base URL, so it is refused before
         // any request goes there.
         fake.reply_json("GET", folders,
                         {{"value", json::array()},
                          {"@odata.nextLink", "http://127.0.0.2:1/v1.0/users/x/mailFolders"}});
       },
       account(), "login_imap", "Graph next page link leaves the Graph service"},
      {"no client secret", [] {}, account({{"clientSecret", nullptr}}), "login_imap",
       "Client Secret missing"},
  };
  // `SCOPED_TRACE` tags any failure with the case name. Setups register replies on the shared fake
  // one after another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto reply = test::run_browsing(c.command, c.args);
    ASSERT_FALSE(reply) << *reply;
    EXPECT_EQ(reply.error(), c.error);
    // No error text may contain the app-only token.
    EXPECT_EQ(reply.error().find("app-token"), std::string::npos);
  }
}

TEST_F(GraphBrowsing, MessagePageEncodesTheFolderAndReadsDefaults) {
  // The folder id "a/b c?" is percent-encoded into one path segment: "/" as %2F, " " as %20 and
  // "?" as %3F.
  const std::string path = user_path + "/mailFolders/a%2Fb%20c%3F/messages";
  // `$skip` is the offset (50) and `$top` is the limit (25).
  const std::string query = "$select=subject,from,receivedDateTime,id&$skip=50&$top=25";
  fake.reply_json(
      "GET", path + "?" + query,
      {{"value",
        {{{"id", "m1"},
          {"subject", "Hello"},
          {"from", {{"emailAddress", {{"address", "bob@example.com"}}}}},
          {"receivedDateTime", "2024-05-01T10:00:00Z"},
          {"size", 2048}},
         {{"id", "m2"}, {"subject", ""}, {"from", {{"emailAddress", {{"name", "no address"}}}}}},
         42}}});
  auto reply = test::run_browsing("fetch_emails",
                                  account({{"folder", "a/b c?"}, {"offset", 50}, {"limit", 25}}));
  ASSERT_TRUE(reply) << reply.error();
  // "size" is the byte count with " B", and 2048 becomes "2048 B". A `from` without
  // `emailAddress.address` gives "Unknown". An empty subject stays empty, but a row that is not an
  // object gets "(No Subject)".
  EXPECT_EQ(*reply,
            R"([{"id":"m1","from":"bob@example.com","subject":"Hello",)"
            R"("date":"2024-05-01T10:00:00Z","size":"2048 B"},)"
            R"({"id":"m2","from":"Unknown","subject":"","date":"","size":"0 B"},)"
            R"x({"id":"","from":"Unknown","subject":"(No Subject)","date":"","size":"0 B"}])x");
  expect_app_token_on_gets();
}

TEST_F(GraphBrowsing, DetailsAndAttachmentsComeFromTheRawMessage) {
  // The message id "id/with#hash" is encoded as one segment, with "/" as %2F and "#" as %23.
  // `$value` returns the raw MIME text.
  const std::string value = user_path + "/messages/id%2Fwith%23hash/$value";
  fake.reply("GET", value, {200, kMessage, "application/octet-stream"});
  auto args = account({{"folder", "f1"}, {"uid", "id/with#hash"}, {"filename", "r.pdf"}});

  auto details = test::run_browsing("fetch_email_details", args);
  ASSERT_TRUE(details) << details.error();
  // The attachment size is the decoded byte count. "JVBERg==" decodes to the 4 bytes "%PDF", which
  // the download below writes to disk.
  EXPECT_EQ(*details,
            R"({"body_html":null,"body_text":"body text",)"
            R"("attachments":[{"filename":"r.pdf","mime_type":"application/pdf","size":4}]})");

  auto preview = test::run_browsing("get_attachment_preview", args);
  ASSERT_TRUE(preview) << preview.error();
  // The preview is the part's base64 text, returned as a JSON string.
  EXPECT_EQ(*preview, "\"JVBERg==\"");

  // Filenames match case-sensitively, so "R.pdf" does not find "r.pdf".
  auto missing = test::run_browsing(
      "get_attachment_preview",
      account({{"folder", "f1"}, {"uid", "id/with#hash"}, {"filename", "R.pdf"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Attachment not found: R.pdf");

  test::RecordingApp app;
  // The per-process directory is cleared first. A leftover "r.pdf" would make the download choose
  // a numbered name.
  auto dir = std::filesystem::temp_directory_path() / ("qo-graph-dl-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  app.downloads = dir;
  auto saved = test::run_browsing("download_attachment", args, &app);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "\"" + (dir / "r.pdf").string() + "\"");
  std::ifstream in(dir / "r.pdf", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF");
  std::filesystem::remove_all(dir);
}

TEST_F(GraphBrowsing, VirtualPrefixIsTestedFirstAndExactly) {
  // "virtual_..." goes to the cloud items (their own Graph requests, with the user's token).
  fake.reply_json("GET", "/v1.0/me/events", {{"value", json::array()}});
  // A "virtual_" folder goes to the cloud items. They read `/v1.0/me/...` with the account's
  // `pass` as bearer, not the app token.
  auto virt = test::run_browsing(
      "fetch_emails", account({{"folder", "virtual_calendar"}, {"offset", 9}, {"limit", 1}}));
  ASSERT_TRUE(virt) << virt.error();
  EXPECT_EQ(*virt, "[]");
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer user-token-not-used");
  EXPECT_NE(fake.requests().back().path.find("/events"), std::string::npos);

  // Details of a virtual item come from the cloud items unchanged: no token request, no $value.
  fake.clear_requests();
  fake.reply_json("GET", "/v1.0/me/events/ev1",
                  {{"location", {{"displayName", "Room 1"}}}, {"bodyPreview", "talk"}});
  // Details for a virtual item come from one GET of the item itself. There is no token POST and no
  // `$value` fetch, so the request count is exactly 1.
  auto item = test::run_browsing("fetch_email_details",
                                 account({{"folder", "virtual_calendar"}, {"uid", "ev1"}}));
  ASSERT_TRUE(item) << item.error();
  json content = json::parse(*item);
  EXPECT_EQ(content["body_html"], nullptr);
  EXPECT_EQ(content["attachments"], json::array());
  EXPECT_TRUE(content["body_text"].is_string());
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/v1.0/me/events/ev1");

  // Another case of the prefix is an ordinary Graph folder.
  fake.clear_requests();
  fake.reply_json("GET", user_path + "/mailFolders/Virtual_calendar/messages",
                  {{"value", json::array()}});
  // The prefix check is case-sensitive. "Virtual_calendar" is treated as a mail folder id and
  // placed in the path as it stands.
  auto plain = test::run_browsing(
      "fetch_emails", account({{"folder", "Virtual_calendar"}, {"offset", 0}, {"limit", 5}}));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(fake.requests().back().path, user_path + "/mailFolders/Virtual_calendar/messages");
}

// "." and ".." as user, folder or message id are names, not steps up the path.
TEST_F(GraphBrowsing, DotIdsStayInTheirSegment) {
  struct Case {
    json extra;
    std::string command, target;
  };
  // Each "." or ".." is sent as %2E, so the server cannot treat it as a path step.
  const Case cases[] = {
      {{{"user", ".."}},
       "login_imap",
       "/v1.0/users/%2E%2E/mailFolders?$select=displayName,id,totalItemCount"},
      {{{"folder", ".."}, {"offset", 0}, {"limit", 5}},
       "fetch_emails",
       user_path + "/mailFolders/%2E%2E/messages?$select=subject,from,receivedDateTime,id&$skip=0"
                   "&$top=5"},
      {{{"folder", "f1"}, {"uid", "."}}, "fetch_email_details", user_path + "/messages/%2E/$value"},
      {{{"folder", "f1"}, {"uid", ".."}, {"filename", "a"}},
       "get_attachment_preview",
       user_path + "/messages/%2E%2E/$value"},
  };
  // The fake has no reply for these targets, so the command's result is ignored. Only the request
  // is checked: `requests()[1]` is the first GET after the token POST.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fake.clear_requests();
    auto reply = test::run_browsing(c.command, account(c.extra));
    ASSERT_GE(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[1].target(), c.target);
  }
}

TEST(GraphRouting, MicrosoftServerWithAnyTenantGoesToGraph) {
  struct Case {
    const char* server;
    std::optional<std::string> tenant;
    bool graph;
  };
  // Only the exact lower-case Office 365 host with a tenant set is routed to Graph. An empty
  // tenant still counts as set. A missing tenant, an upper-case host or another host stays on
  // IMAP.
  const Case cases[] = {
      {"outlook.office365.com", "t", true}, {"imap.office365.example", "", true},
      {"outlook.com", std::nullopt, false}, {"OUTLOOK.OFFICE365.COM", "t", false},
      {"imap.gmail.com", "t", false},
  };
  for (const auto& c : cases) {
    AccountConfig a;
    a.server = c.server;
    a.tenant_id = c.tenant;
    EXPECT_EQ(is_graph_account(a), c.graph) << c.server;
  }
}

}  // namespace
}  // namespace qo
