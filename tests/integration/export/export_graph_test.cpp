// The export of a Microsoft account through Microsoft Graph, against the fake provider server.
#include "export/export_graph.h"

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "fake_provider.h"
#include "imap_service/graph_mail.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

using nlohmann::json;
using test::FakeProvider;
using test::ScopedEnv;

// Tests export_via_graph against a FakeProvider that answers the token, mail and calendar
// requests, with the Graph and login base URLs pointed at it through the environment. Each test
// registers canned replies with the fixture helpers (folder, messages, raw), calls run, and then
// checks two things: the Forwarded entries that the export passed to its callback, and the
// requests the fake recorded. after_forward runs inside the callback between two messages. Tests
// use it to change canned replies or the shared ControlByte mid-run, which is how token expiry and
// stops are staged.
struct Forwarded {
  uint32_t current, total;
  std::string folder, message;
  bool operator==(const Forwarded&) const = default;
};

class GraphExport : public ::testing::Test {
 protected:
  // fake must be declared before graph and login: members are built in declaration order, and both
  // ScopedEnv initializers call fake.base_url().
  FakeProvider fake;
  // Sets both environment variables to the fake, so every token and API request of the run goes to
  // it.
  ScopedEnv graph{"QO_MICROSOFT_GRAPH_BASE_URL", fake.base_url()};
  ScopedEnv login{"QO_MICROSOFT_LOGIN_BASE_URL", fake.base_url()};
  // Every per-mailbox path starts with this prefix, with the '@' of the account address
  // percent-encoded as %40; a canned path must use the same form to match.
  const std::string user = "/v1.0/users/ann%40contoso.com";
  // Shared with the export, which reads it; tests set Stopped from callbacks or other threads to
  // end a run early.
  std::shared_ptr<ControlByte> control = std::make_shared<ControlByte>();
  std::vector<Forwarded> forwarded;
  // Empty by default; when set, it runs after each message is recorded, before the export asks for
  // the next one.
  std::function<void()> after_forward;

  void SetUp() override {
    // Every test starts with a token reply of tok-1 and the store root "top", which ends every
    // parent chain.
    fake.reply_json("POST", "/tenant-1/oauth2/v2.0/token", {{"access_token", "tok-1"}});
    fake.reply_json("GET", user + "/mailFolders/msgfolderroot",
                    {{"id", "top"}, {"displayName", "Top of Information Store"}});
    // The well-known segment "Inbox" resolves to a folder whose parent is the root, so a run
    // choosing {"Inbox"} files its messages under "Inbox".
    folder("Inbox", "inbox-1", "Inbox", "top");
  }

  // tenant_id matches the "/tenant-1/" token path registered in SetUp; the other credentials only
  // need to be present.
  AccountConfig account() const {
    AccountConfig a;
    a.server = "outlook.office365.com";
    a.user = "ann@contoso.com";
    a.pass = "delegated";
    a.tenant_id = "tenant-1";
    a.client_id = "client-1";
    a.client_secret = "secret-1";
    return a;
  }

  Status run(const std::vector<std::string>& folders) {
    // Captures by reference, so entries land in the fixture's forwarded; after_forward fires after
    // the push, so a stop set there already counts this message.
    ExportMessageFn forward = [&](uint32_t current, uint32_t total, const std::string& folder,
                                  std::string message) {
      forwarded.push_back({current, total, folder, std::move(message)});
      if (after_forward) after_forward();
    };
    // An empty folder list means every folder, as the first test shows.
    return export_via_graph(forward, folders, account(), control);
  }

  // One folder as GET /mailFolders/{segment} answers.
  void folder(const std::string& segment, const std::string& id, const std::string& name,
              const std::string& parent) {
    fake.reply_json("GET", user + "/mailFolders/" + segment,
                    {{"id", id}, {"displayName", name}, {"parentFolderId", parent}});
  }
  // Builds one listing page. When next is given, it is appended to the fake's base URL as
  // @odata.nextLink, so the following page is also requested from the fake.
  void messages(const std::string& folder_segment, const json& ids, const std::string& next = "") {
    json value = json::array();
    for (const auto& id : ids) value.push_back({{"id", id}});
    json body = {{"value", value}};
    if (!next.empty()) body["@odata.nextLink"] = fake.base_url() + next;
    fake.reply_json("GET", user + "/mailFolders/" + folder_segment + "/messages", body);
  }
  // id_segment must already be percent-encoded, for example m%2F2 for the id m/2, because it is
  // matched against the request path exactly as sent.
  void raw(const std::string& id_segment, const std::string& bytes, int status = 200) {
    fake.reply("GET", user + "/messages/" + id_segment + "/$value",
               {status, bytes, "message/rfc822"});
  }
  // In these tests only token requests use POST, so this counts token fetches.
  size_t token_requests() const {
    size_t n = 0;
    for (const auto& r : fake.requests())
      if (r.method == "POST") ++n;
    return n;
  }
};

// The folder listing spans two pages, f1 has one child, the id f/2 contains a slash, and f1's
// messages span two pages. Total 4 counts m1, m/2 and m3 in f1 plus m4 in f1a, since the other
// folders are empty.
TEST_F(GraphExport, EveryFolderChildFoldersAndPagesUnderOneToken) {
  fake.reply_json("GET", user + "/mailFolders",
                  {{"value",
                    {{{"id", "f1"}, {"displayName", "Inbox"}, {"childFolderCount", 1}},
                     {{"id", "f/2"}, {"childFolderCount", 0}}}},
                   {"@odata.nextLink", fake.base_url() + user + "/mailFolders?page=2"}});
  fake.reply_json("GET", user + "/mailFolders?page=2", {{"value", {{{"id", "f3"}}}}});
  fake.reply_json("GET", user + "/mailFolders/f1/childFolders",
                  {{"value", {{{"id", "f1a"}, {"displayName", "Receipts"}}}}});
  // f1's message listing continues on a second page holding m3.
  messages("f1", {"m1", "m/2"}, user + "/mailFolders/f1/messages?page=2");
  fake.reply_json("GET", user + "/mailFolders/f1/messages?page=2", {{"value", {{{"id", "m3"}}}}});
  messages("f1a", {"m4"});
  // The id f/2 is requested as f%2F2, so the slash cannot add a path level.
  messages("f%2F2", json::array());
  messages("f3", json::array());
  raw("m1", "raw 1\r\n");
  // The explicit length 8 keeps the embedded \x00, which the const char* constructor would stop
  // at; the test checks that non-text bytes are forwarded unchanged.
  raw("m%2F2", std::string("raw \x00\xFF 2", 8));
  raw("m3", "raw 3");
  raw("m4", "raw 4");

  ASSERT_TRUE(run({}));
  // The child folder is filed as its parent's name, then '/', then its own name: Inbox/Receipts.
  EXPECT_EQ(forwarded, (std::vector<Forwarded>{{1, 4, "Inbox", "raw 1\r\n"},
                                               {2, 4, "Inbox", std::string("raw \x00\xFF 2", 8)},
                                               {3, 4, "Inbox", "raw 3"},
                                               {4, 4, "Inbox/Receipts", "raw 4"}}));
  // One token fetch serves the whole run, including all folder and message pages.
  EXPECT_EQ(token_requests(), 1u);
  for (const auto& r : fake.requests()) {
    // rfind(prefix, 0) == 0 is a starts-with test; it limits the check to API requests and leaves
    // out the token POST.
    if (r.method == "GET" && r.path.rfind("/v1.0/users/", 0) == 0) {
      EXPECT_EQ(r.header("authorization"), "Bearer tok-1") << r.path;
    }
  }
}

// Messages are filed under the display names of their folder and its parents, never under ids,
// and no name can add a level or climb out of the output folder.
TEST_F(GraphExport, FoldersGoByTheirDisplayNames) {
  // Ids hold '/' and "..", the name "a/b" holds '/', and the folder ../up has no displayName at
  // all.
  fake.reply_json("GET", user + "/mailFolders",
                  {{"value",
                    {{{"id", "A/1"}, {"displayName", "Inbox"}, {"childFolderCount", 1}},
                     {{"id", "../up"}, {"childFolderCount", 0}}}}});
  fake.reply_json("GET", user + "/mailFolders/A%2F1/childFolders",
                  {{"value", {{{"id", "A/2"}, {"displayName", "a/b"}, {"childFolderCount", 1}}}}});
  fake.reply_json("GET", user + "/mailFolders/A%2F2/childFolders",
                  {{"value", {{{"id", "A/3"}, {"displayName", ".."}}}}});
  // Single-folder lookups by percent-encoded id. They let chosen ids (second case) be resolved up
  // their parent chain to "top".
  folder("A%2F1", "A/1", "Inbox", "top");
  folder("A%2F2", "A/2", "a/b", "A/1");
  folder("A%2F3", "A/3", "..", "A/2");
  const std::pair<const char*, const char*> folder_messages[] = {
      {"A%2F1", "m1"}, {"A%2F2", "m2"}, {"A%2F3", "m3"}, {"..%2Fup", "m4"}};
  for (const auto& [segment, id] : folder_messages) {
    messages(segment, {id});
    raw(id, id);
  }
  struct Case {
    std::vector<std::string> chosen;
    std::vector<std::string> folders;
  };
  // '/' and '.' in a name become '_', so "a/b" is a_b and ".." is __; the unnamed ../up becomes
  // ___up. When ids are chosen, output follows the chosen order, A/3 before A/1.
  const Case cases[] = {
      {{}, {"Inbox", "Inbox/a_b", "Inbox/a_b/__", "___up"}},
      {{"A/3", "A/1"}, {"Inbox/a_b/__", "Inbox"}},
  };
  for (const Case& c : cases) {
    // Cleared per case, since the fixture and its canned replies are shared across both runs.
    forwarded.clear();
    ASSERT_TRUE(run(c.chosen));
    std::vector<std::string> folders;
    for (const auto& f : forwarded) folders.push_back(f.folder);
    EXPECT_EQ(folders, c.folders) << testing::PrintToString(c.chosen);
  }
}

// A service that nests folders without end is walked down to Exchange's own limit of 300 levels
// and refused below it, instead of being followed until the stack runs out.
TEST_F(GraphExport, FoldersNestedWithoutEndAreRefused) {
  // Each level lists one folder f<n> that claims one child, and its childFolders reply lists
  // f<n+1>.
  const auto level = [](int n) {
    return json{{"value", {{{"id", "f" + std::to_string(n)}, {"childFolderCount", 1}}}}};
  };
  fake.reply_json("GET", user + "/mailFolders", level(1));
  // The replies chain down to f301, one level past 300.
  for (int n = 1; n <= 300; ++n)
    fake.reply_json("GET", user + "/mailFolders/f" + std::to_string(n) + "/childFolders",
                    level(n + 1));
  Status st = run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Graph folders are nested deeper than 300 levels");
  EXPECT_TRUE(forwarded.empty());
}

// A folder whose every page names a fresh next page is read up to the page limit; the run then
// fails with a clear text and forwards nothing.
TEST_F(GraphExport, MessagePagesWithoutEndAreRefused) {
  const std::string list = user + "/mailFolders/Inbox/messages";
  // The reply is computed per request: n is read from "page=" in the query (0 on the first
  // request), and the reply always links to page n+1, so the listing never ends.
  fake.reply_with("GET", list, [&](const test::RecordedRequest& r) {
    const size_t at = r.query.find("page=");
    // at + 5 skips the five characters of "page=".
    const long n = at == std::string::npos ? 0 : std::stol(r.query.substr(at + 5));
    json page = {{"value", {{{"id", "m" + std::to_string(n)}}}},
                 {"@odata.nextLink", fake.base_url() + list + "?page=" + std::to_string(n + 1)}};
    return test::CannedReply{200, page.dump()};
  });
  Status st = run({"Inbox"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Graph listing did not end after 10000 pages");
  EXPECT_TRUE(forwarded.empty());
  size_t pages = 0;
  // r.path carries no query (that is in r.query), so every page request matches list; adding the
  // bool counts the matches.
  for (const auto& r : fake.requests()) pages += r.path == list;
  EXPECT_EQ(pages, http::kMaxListingPages);
}

// The cases run in turn on one fixture. Each checks the error text and how many messages were
// forwarded before the failure.
TEST_F(GraphExport, Failures) {
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::string want;
    size_t want_forwarded;
  };
  const Case cases[] = {
      {"an error status on a raw message is never forwarded",
       [&] {
         messages("Inbox", {"m1", "m2"});
         raw("m1", "raw 1");
         // A 404 whose JSON body has error.message; the expected text takes the status and that
         // message. m1 comes first and is forwarded, so the count is 1.
         fake.reply_json("GET", user + "/messages/m2/$value",
                         {{"error", {{"code", "x"}, {"message", "Item not found"}}}}, 404);
       },
       "Graph request failed (404): Item not found", 1},
      {"a next page on another host", [&] { messages("Inbox", {"m1"}, "http://192.0.2.1/next"); },
       "Graph next page link leaves the Graph service", 0},
      {"a refused token request",
       [&] {
         // The token endpoint answers 400 with plain text, and that body appears in the error.
         fake.reply("POST", "/tenant-1/oauth2/v2.0/token", {400, "bad client", "text/plain"});
       },
       "Failed to fetch token: bad client", 0},
  };
  for (const Case& c : cases) {
    // Re-registered before each case, so a case's token reply never comes from the case before it.
    fake.reply_json("POST", "/tenant-1/oauth2/v2.0/token", {{"access_token", "tok-1"}});
    forwarded.clear();
    c.set_up();
    Status st = run({"Inbox"});
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), c.want) << c.what;
    EXPECT_EQ(forwarded.size(), c.want_forwarded) << c.what;
  }
}

// After m1 is forwarded, the token reply becomes tok-2 and m2 answers 401. The test expects m2 to
// be retried once with a fresh token, and the run to fail when the retry also gets 401.
TEST_F(GraphExport, ExpiredTokenIsReplacedOnce) {
  messages("Inbox", {"m1", "m2"});
  raw("m1", "raw 1");
  raw("m2", "raw 2");
  after_forward = [&] {
    fake.reply_json("POST", "/tenant-1/oauth2/v2.0/token", {{"access_token", "tok-2"}});
    raw("m2", R"({"error":{"message":"token expired"}})", 401);
  };
  Status st = run({"Inbox"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Graph request failed (401): token expired");
  std::vector<std::string> m2_tokens;
  for (const auto& r : fake.requests())
    if (r.path == user + "/messages/m2/$value") m2_tokens.push_back(r.header("authorization"));
  // First with the run's token, then with the one fetched after the 401; no third attempt.
  EXPECT_EQ(m2_tokens, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));
  // The initial fetch plus one refresh.
  EXPECT_EQ(token_requests(), 2u);
}

// A message's content is read up to the same size as when it is opened for browsing (Graph keeps
// messages under 150 MB), not under the cap of a JSON reply; past that size the run fails.
TEST_F(GraphExport, MessagesLargerThanAJsonReplyAreExportedWhole) {
  // 40 << 20 is 40 MiB.
  const size_t large = size_t{40} << 20;
  struct Case {
    const char* what;
    size_t bytes;
    std::string error;  // "" = forwarded whole
  } cases[] = {
      {"40 MB", large, ""},
      {"past the cap", kMaxRawMessage + 1,
       "error sending request for url (" + fake.base_url() + user +
           "/messages/m1/$value): Response too large"},
  };
  messages("Inbox", {"m1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Huge sends huge_bytes bytes of 'x', which the checks below compare in length and content;
    // re-registering per case replaces the reply for m1.
    fake.reply("GET", user + "/messages/m1/$value",
               {.body = "x",
                .content_type = "message/rfc822",
                .send = test::CannedReply::Send::Huge,
                .huge_bytes = c.bytes});
    forwarded.clear();
    Status st = run({"Inbox"});
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
      EXPECT_TRUE(forwarded.empty());
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].message.size(), c.bytes);
    EXPECT_EQ(forwarded[0].message.find_first_not_of('x'), std::string::npos);
  }
}

// Graph's pages shifted while they were read: a message listed on both pages is exported once.
TEST_F(GraphExport, AMessageListedOnTwoPagesIsExportedOnce) {
  // Page 2 repeats m2. The expected total is 3, not 4, so the duplicate is removed before
  // counting.
  messages("Inbox", {"m1", "m2"}, user + "/mailFolders/Inbox/messages?page=2");
  fake.reply_json("GET", user + "/mailFolders/Inbox/messages?page=2",
                  {{"value", {{{"id", "m2"}}, {{"id", "m3"}}}}});
  for (const char* id : {"m1", "m2", "m3"}) raw(id, id);
  ASSERT_TRUE(run({"Inbox"}));
  EXPECT_EQ(forwarded, (std::vector<Forwarded>{
                           {1, 3, "Inbox", "m1"}, {2, 3, "Inbox", "m2"}, {3, 3, "Inbox", "m3"}}));
}

TEST_F(GraphExport, StopEndsWithSuccessBeforeTheNextEntry) {
  messages("Inbox", {"m1", "m2"});
  raw("m1", "raw 1");
  raw("m2", "raw 2");
  // The stop is set right after m1 is forwarded, so m2 is never forwarded, and the run still
  // returns success.
  after_forward = [&] { control->set(Control::Stopped); };
  ASSERT_TRUE(run({"Inbox"}));
  EXPECT_EQ(forwarded, (std::vector<Forwarded>{{1, 2, "Inbox", "raw 1"}}));
}

// A stop while Graph holds a request unanswered (headers sent, then silence) breaks that request
// off: the run ends with success long before the connection's own stall limit (120 s), the
// connection is dropped, and only what came before was forwarded.
TEST_F(GraphExport, StopBreaksOffARequestGraphNeverAnswers) {
  // The fake sends headers and then nothing, leaving the request open.
  const test::CannedReply silent{.send = test::CannedReply::Send::StallAfterHeaders};
  struct Case {
    const char* what;
    std::vector<std::string> chosen;
    std::string method, target;  // the request left unanswered
    size_t forwarded;
  } cases[] = {
      {"the token", {"Inbox"}, "POST", "/tenant-1/oauth2/v2.0/token", 0},
      {"the folder list", {}, "GET", user + "/mailFolders", 0},
      {"a folder's messages", {"Inbox"}, "GET", user + "/mailFolders/Inbox/messages", 0},
      {"a message's content", {"Inbox"}, "GET", user + "/messages/m2/$value", 1},
      {"the calendar's items", {"virtual_calendar"}, "GET", "/v1.0/me/events", 0},
      {"a calendar item", {"virtual_calendar"}, "GET", "/v1.0/me/events/e2", 1},
  };
  size_t stalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All replies are re-registered per case, because the previous case replaced one target with
    // the silent reply.
    fake.reply_json("POST", "/tenant-1/oauth2/v2.0/token", {{"access_token", "tok-1"}});
    messages("Inbox", {"m1", "m2"});
    raw("m1", "raw 1");
    raw("m2", "raw 2");
    // The calendar is read from /v1.0/me/events when "virtual_calendar" is chosen. Stalling on e2
    // leaves one item, e1, forwarded.
    fake.reply_json("GET", "/v1.0/me/events", {{"value", {{{"id", "e1"}}, {{"id", "e2"}}}}});
    for (const char* id : {"e1", "e2"})
      fake.reply_json("GET", std::string("/v1.0/me/events/") + id, {{"subject", id}});
    fake.reply(c.method, c.target, silent);
    forwarded.clear();
    // Reset, because the previous case ended with Stopped.
    control->set(Control::Running);
    Status st = test::run_and_stop_when_stalled(
        fake, ++stalls, [&] { return run(c.chosen); }, [&] { control->set(Control::Stopped); });
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(forwarded.size(), c.forwarded);
  }
}

// The whole run as run_export makes it: a stop while the token refresh of the run's start is left
// unanswered breaks it off, and the run ends with success, nothing converted.
TEST_F(GraphExport, StopBreaksOffTheTokenRefreshOfTheRunsStart) {
  // The token endpoint sends headers and then stalls; with refresh_token set, the run starts with
  // this request.
  fake.reply("POST", "/tenant-1/oauth2/v2.0/token",
             {.send = test::CannedReply::Send::StallAfterHeaders});
  AccountConfig source = account();
  source.refresh_token = "refresh-1";
  test::FakeConverter converter(test::recording_converter());
  test::RecordingApp app;
  test::TempDir data;
  app.data_dir = data.path();
  ProgressManager progress;
  Status st = test::run_and_stop_when_stalled(
      fake, 1,
      [&] {
        // Runs the full export_with_converter path rather than export_via_graph alone, with a
        // recording converter and app.
        return export_with_converter(&app, source, {"Inbox"}, "eml", "/out/ann", FilterSettings{},
                                     control, progress, ExportOptions{converter.settings()});
      },
      [&] { control->set(Control::Stopped); });
  EXPECT_TRUE(st) << st.error();
  // The converter's input must still be closed after the stop.
  EXPECT_TRUE(test::eventually([&] { return converter.input_closed(); }));
  for (const std::string& line : converter.received())
    EXPECT_FALSE(test::read_convert_line(line)) << line;
}

}  // namespace
}  // namespace qo
