// Virtual folders against fake Graph, Google and Zoho servers: every provider and folder kind,
// defaults for missing or non-string fields, statuses, paging, and the item details.
#include "cloud_items/virtual_items.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "cloud_items/item_mime.h"
#include "eventually.h"
#include "fake_provider.h"
#include "imap_service/http_client.h"
#include "mime/mime_message.h"
#include "mime/mime_walk.h"

namespace qo {
namespace {

using nlohmann::json;
using test::FakeProvider;
using test::ScopedEnv;

class VirtualItemsTest : public ::testing::Test {
 protected:
  // Declared first because the ScopedEnv members below call fake.base_url() in their initializers,
  // and members are built in declaration order.
  FakeProvider fake;
  ScopedEnv graph{"QO_MICROSOFT_GRAPH_BASE_URL", fake.base_url() + "/graph"};
  ScopedEnv calendar{"QO_GOOGLE_CALENDAR_BASE_URL", fake.base_url() + "/gcal"};
  ScopedEnv people{"QO_GOOGLE_PEOPLE_BASE_URL", fake.base_url() + "/people"};
  ScopedEnv tasks{"QO_GOOGLE_TASKS_BASE_URL", fake.base_url() + "/gtasks"};
  // The {region} placeholder is filled from the server name: imap.zoho.eu reaches /zc/eu/..., and
  // imap.zoho.com.au reaches /zcal/com.au/....
  ScopedEnv zcontacts{"QO_ZOHO_CONTACTS_BASE_URL", fake.base_url() + "/zc/{region}"};
  ScopedEnv zcalendar{"QO_ZOHO_CALENDAR_BASE_URL", fake.base_url() + "/zcal/{region}"};

  // Only server and pass are set, and pass is sent as the bearer token: every request below is
  // expected to carry "Bearer tok".
  static AccountConfig account(std::string server) {
    AccountConfig a;
    a.server = std::move(server);
    a.pass = "tok";
    return a;
  }

  // A failed listing records a non-fatal failure and gives an empty vector, so the caller's own
  // size or content check fails as well; tests that need the error text call list_virtual_items
  // directly.
  std::vector<EmailSummary> list(const std::string& server, const std::string& folder) {
    auto r = list_virtual_items(account(server), folder);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<EmailSummary>{};
  }
};

// Compares the five fields a listing row shows; size is a text such as "0 B" or "Unknown", not a
// number.
MATCHER_P5(Row, id, from, subject, date, size, "") {
  return arg.id == id && arg.from == from && arg.subject == subject && arg.date == date &&
         arg.size == size;
}
auto RowOf(const EmailSummary& want) {
  return Row(want.id, want.from, want.subject, want.date, want.size);
}

}  // namespace

// Beside EmailSummary, where the test framework looks for it: a row that differs shows its fields.
void PrintTo(const EmailSummary& r, std::ostream* os) {
  *os << "{" << r.id << "|" << r.from << "|" << r.subject << "|" << r.date << "|" << r.size << "}";
}

namespace {

using ::testing::ElementsAre;

// A listing's outcome: the rows' ids, or {"error: {text}"}.
std::vector<std::string> ids_or_error(const Result<std::vector<EmailSummary>>& rows) {
  // A failed Result becomes a one-entry vector, so a single EXPECT_EQ covers the rows and the
  // error case alike.
  if (!rows) return {"error: " + rows.error()};
  std::vector<std::string> ids;
  for (const auto& row : *rows) ids.push_back(row.id);
  return ids;
}

// One full item and one with every field missing or of another type, for each Graph and Google
// kind; the request target as it went over the wire.
TEST_F(VirtualItemsTest, GraphAndGoogleRowsWithDefaults) {
  struct Case {
    // member is the top-level key that holds the array for that provider: "value" for Graph,
    // "items" or "connections" for Google.
    std::string server, folder, target, member;
    json full;
    // One odd item is a whole string rather than an object, and it still yields a row with only
    // defaults.
    json odd;  // fields missing or not strings
    EmailSummary full_row, odd_row;
  } cases[] = {
      {"outlook.office365.com",
       "virtual_calendar",
       "/graph/v1.0/me/events?$select=subject,organizer,start,id",
       "value",
       {{"id", "e1"},
        {"subject", "Standup"},
        {"organizer", {{"emailAddress", {{"name", "Ann"}}}}},
        {"start", {{"dateTime", "2024-01-15T09:00:00.0000000"}}}},
       {{"id", 5}, {"subject", nullptr}, {"organizer", "Ann"}, {"start", {{"dateTime", 1}}}},
       {"e1", "Ann", "Standup", "2024-01-15T09:00:00.0000000", "0 B"},
       {"", "Unknown", "(No Subject)", "", "0 B"}},
      {"outlook.office365.com",
       "virtual_contacts",
       "/graph/v1.0/me/contacts?$select=displayName,emailAddresses,id",
       "value",
       {{"id", "c1"},
        {"displayName", "Bob"},
        {"emailAddresses", {{{"address", "bob@x.org"}}, {{"address", "b2@x.org"}}}}},
       {{"id", "c2"}, {"emailAddresses", json::array()}},
       {"c1", "bob@x.org", "Bob", "", "0 B"},
       {"c2", "No Email", "Unnamed", "", "0 B"}},
      {"my.office365.host",
       "virtual_tasks",
       "/graph/v1.0/me/todo/lists/tasks/tasks?$select=title,createdDateTime,id",
       "value",
       {{"id", "t1"}, {"title", "Pay"}, {"createdDateTime", "2024-02-01T10:00:00Z"}},
       {{"title", false}},
       {"t1", "To-Do", "Pay", "2024-02-01T10:00:00Z", "0 B"},
       {"", "To-Do", "(No Title)", "", "0 B"}},
      {"outlook.com",
       "virtual_journals",
       "/graph/v1.0/me/onenote/pages?$select=title,lastModifiedDateTime,id",
       "value",
       {{"id", "p1"}, {"title", ""}, {"lastModifiedDateTime", "2024-03-01"}},
       "not an object",
       {"p1", "OneNote", "", "2024-03-01", "0 B"},  // an empty string is still a string
       {"", "OneNote", "(No Title)", "", "0 B"}},
      {"imap.gmail.com",
       "virtual_calendar",
       "/gcal/calendar/v3/calendars/primary/events",
       "items",
       {{"id", "g1"},
        {"summary", "Lunch"},
        {"organizer", {{"email", "me@gmail.com"}}},
        {"start", {{"date", "2024-05-01"}}}},
       {{"id", "g2"}, {"start", {{"dateTime", nullptr}}}},
       {"g1", "me@gmail.com", "Lunch", "2024-05-01", "0 B"},
       {"g2", "Google Calendar", "(No Summary)", "", "0 B"}},
      {"imap.gmail.com",
       "virtual_contacts",
       "/people/v1/people/me/connections?personFields=names,emailAddresses",
       "connections",
       {{"resourceName", "people/c1"},
        {"names", {{{"displayName", "Cy"}}}},
        {"emailAddresses", {{{"value", "cy@x.org"}}}}},
       {{"resourceName", "people/c2"}, {"names", {{"displayName", "not in an array"}}}},
       {"people/c1", "cy@x.org", "Cy", "", "0 B"},
       {"people/c2", "No Email", "Unnamed", "", "0 B"}},
      {"imap.gmail.com",
       "virtual_tasks",
       "/gtasks/tasks/v1/lists/@default/tasks",
       "items",
       {{"id", "k1"}, {"title", "Call"}, {"updated", "2024-01-02T00:00:00Z"}},
       {{"id", "k2"}, {"due", 3}},
       {"k1", "Google Tasks", "Call", "2024-01-02T00:00:00Z", "0 B"},
       {"k2", "Google Tasks", "(No Title)", "", "0 B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.folder);
    fake.clear_requests();
    // The fake matches replies by path alone, so the query is cut off here and checked afterwards
    // through target().
    std::string path = c.target.substr(0, c.target.find('?'));
    // The extra "other" key shows that top-level keys besides the member are ignored.
    fake.reply_json("GET", path, {{c.member, {c.full, c.odd}}, {"other", 1}});
    auto rows = list(c.server, c.folder);
    ASSERT_EQ(rows.size(), 2u);
    // Both items come back in order: an item whose fields are wrong is kept and filled with
    // defaults such as "Unknown", "(No Subject)" or "No Email", never dropped.
    EXPECT_THAT(rows, ElementsAre(RowOf(c.full_row), RowOf(c.odd_row)));
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target(), c.target);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  }
}

// Folders a provider does not serve, folder names in another case, and non-virtual folders list as
// empty, and their item fetch answers "{}".
TEST_F(VirtualItemsTest, FoldersAProviderDoesNotServeSendNothing) {
  struct Case {
    std::string server, folder;
  } cases[] = {
      {"imap.gmail.com", "virtual_journals"},    {"imap.zoho.eu", "virtual_tasks"},
      {"imap.zoho.eu", "virtual_journals"},      {"imap.gmail.com", "Virtual_calendar"},
      {"outlook.office365.com", "virtual_mail"}, {"imap.zoho.evil.example", "virtual_tasks"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(list(c.server, c.folder).empty()) << c.server << " " << c.folder;
    auto item = fetch_virtual_item(account(c.server), c.folder, "x");
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->body_text, "{}");
  }
  // None of the six cases sent anything to the fake.
  EXPECT_TRUE(fake.requests().empty());
}

// The provider comes from case-sensitive words of the server text, Microsoft before Zoho.
TEST_F(VirtualItemsTest, ProviderChoiceByServerWords) {
  // Microsoft words win over Zoho ones (the first two), the match is case-sensitive ("Outlook" is
  // not "outlook"), and a name with neither lowercase word goes to Google here.
  const std::pair<const char*, const char*> cases[] = {
      {"mail.office365.zoho.eu", "/graph/v1.0/me/contacts"},
      {"outlook.zoho.eu", "/graph/v1.0/me/contacts"},
      {"Outlook.zoho.eu", "/zc/eu/api/v1/contacts"},
      {"imap.Outlook.OFFICE365.com", "/people/v1/people/me/connections"},
  };
  // Every reply is empty, so only the path of the single request shows which provider was chosen.
  fake.reply_json("GET", "/graph/v1.0/me/contacts", {{"value", json::array()}});
  fake.reply_json("GET", "/zc/eu/api/v1/contacts", {{"data", json::array()}});
  fake.reply_json("GET", "/people/v1/people/me/connections", {{"connections", json::array()}});
  for (const auto& [server, path] : cases) {
    fake.clear_requests();
    EXPECT_TRUE(list(server, "virtual_contacts").empty()) << server;
    ASSERT_EQ(fake.requests().size(), 1u) << server;
    EXPECT_EQ(fake.requests()[0].path, path) << server;
  }
}

// A 401 or a document of the wrong shape with a readable body gives an empty folder, but a body
// that is not JSON fails even under 401.
TEST_F(VirtualItemsTest, GraphAndGoogleStatusesAndBodies) {
  const std::string path = "/graph/v1.0/me/events";
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" = empty list
  } cases[] = {
      {401, R"({"error":{"code":"InvalidAuthenticationToken"}})", ""},
      {200, R"({"value":"not an array"})", ""},
      {200, "[1,2]", ""},
      {401, "", "error decoding response body"},
      {200, "<html>", "error decoding response body"},
  };
  for (const auto& c : cases) {
    // Each case replaces the previous reply on the same path.
    fake.reply("GET", path, {c.status, c.body});
    auto r = list_virtual_items(account("outlook.office365.com"), "virtual_calendar");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.ok());
      // Only the start of the error is fixed; rfind at position 0 is a prefix test.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
  // The connection ends before the body, which gives a transport error ("error sending request")
  // rather than a decoding error.
  fake.reply("GET", path, {200, "", "application/json", true});  // cut before the body
  auto r = list_virtual_items(account("outlook.office365.com"), "virtual_calendar");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error sending request", 0), 0u) << r.error();

  // A token that would break the header line is refused before anything is sent.
  fake.clear_requests();
  AccountConfig a = account("imap.gmail.com");
  // A CR LF inside the token would start a new header line if it were written into Authorization.
  a.pass = "tok\r\nX-Injected: 1";
  r = list_virtual_items(a, "virtual_tasks");
  ASSERT_FALSE(r.ok());
  // The error must not repeat the header text that came with the token.
  EXPECT_EQ(r.error().find("X-Injected"), std::string::npos);
  EXPECT_FALSE(fetch_virtual_item(a, "virtual_tasks", "k1").ok());
  // Neither the listing nor the item fetch reached the server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(VirtualItemsTest, GraphFollowsNextLinksOnTheSameServerOnly) {
  const std::string first = "/graph/v1.0/me/contacts";
  // The link is an absolute URL on the fake's own base, so it counts as the same server and may
  // carry the token.
  const std::string next = fake.base_url() + "/graph/v1.0/me/contacts?$skip=10&$select=id";
  fake.reply_json("GET", first, {{"value", {{{"id", "a"}}}}, {"@odata.nextLink", next}});
  fake.reply_json("GET", "/graph/v1.0/me/contacts?$skip=10&$select=id",
                  {{"value", {{{"id", "b"}}, {{"id", "c"}}}}});
  auto rows = list("outlook.office365.com", "virtual_contacts");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].id, "c");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request carries the link's query exactly as given.
  EXPECT_EQ(reqs[1].query, "$skip=10&$select=id");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer tok");

  // A link that points at itself ends the paging instead of looping.
  fake.reply_json("GET", "/graph/v1.0/me/contacts?$skip=10&$select=id",
                  {{"value", {{{"id", "b"}}}}, {"@odata.nextLink", next}});
  // Page two now links to its own URL: it is read once and paging stops at two rows, a and b.
  EXPECT_EQ(list("outlook.office365.com", "virtual_contacts").size(), 2u);

  // Another port of the same host is another server: the token is not sent there.
  FakeProvider other;
  other.reply_json("GET", "/steal", {{"value", json::array()}});
  fake.reply_json("GET", first,
                  {{"value", {{{"id", "a"}}}}, {"@odata.nextLink", other.base_url() + "/steal"}});
  auto r = list_virtual_items(account("outlook.office365.com"), "virtual_contacts");
  ASSERT_FALSE(r.ok());
  // The listing fails outright instead of returning the first page's rows, and the other server
  // saw no request.
  EXPECT_EQ(r.error(), "Next page link of the provider leads to another server");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(VirtualItemsTest, GoogleFollowsPageTokens) {
  const std::string base = "/people/v1/people/me/connections";
  // The token "p 2/=" is form-encoded as p+2%2F%3D and appended with & after the existing
  // personFields query.
  fake.reply_json("GET", base + "?personFields=names,emailAddresses",
                  {{"connections", {{{"resourceName", "people/1"}}}}, {"nextPageToken", "p 2/="}});
  fake.reply_json("GET", base + "?personFields=names,emailAddresses&pageToken=p+2%2F%3D",
                  {{"connections", {{{"resourceName", "people/2"}}}}, {"nextPageToken", ""}});
  auto rows = list("imap.gmail.com", "virtual_contacts");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].id, "people/2");

  fake.reply_json("GET", "/gtasks/tasks/v1/lists/@default/tasks",
                  {{"items", {{{"id", "1"}}}}, {"nextPageToken", "t2"}});
  // Without an earlier query the token starts the query with ?; a token equal to the one just used
  // stops the paging after two pages.
  fake.reply_json("GET", "/gtasks/tasks/v1/lists/@default/tasks?pageToken=t2",
                  {{"items", {{{"id", "2"}}}}, {"nextPageToken", "t2"}});  // repeated: stop
  EXPECT_EQ(list("imap.gmail.com", "virtual_tasks").size(), 2u);
}

// Pages a service names again are read once, and so are items it lists again (items without an id
// are all kept); a later page refused fails the listing instead of cutting it short; a service
// that names a fresh next page on every page is followed up to the page limit, and the listing
// fails with a clear text instead of running for ever.
TEST_F(VirtualItemsTest, PagingThatCyclesOrNeverEnds) {
  const std::string events = "/graph/v1.0/me/events";
  // first is the full URL of the first request, $select included, so a link to it names a page
  // already read.
  const std::string first = fake.base_url() + events + "?$select=subject,organizer,start,id";
  const std::string second = fake.base_url() + events + "?$skip=1";
  const std::string tasks = "/gtasks/tasks/v1/lists/@default/tasks";
  // Page n of an endless Graph listing: item n and a link to page n + 1.
  const auto endless = [base = fake.base_url() + events](const test::RecordedRequest& r) {
    const size_t at = r.query.find("page=");
    const long n = at == std::string::npos ? 0 : std::stol(r.query.substr(at + 5));
    json page = {{"value", {{{"id", "i" + std::to_string(n)}}}},
                 {"@odata.nextLink", base + "?page=" + std::to_string(n + 1)}};
    return test::CannedReply{200, page.dump()};
  };
  struct Case {
    const char* what;
    std::string server, folder;
    // serve installs the replies for the case after the recorded requests are cleared.
    std::function<void()> serve;
    std::vector<std::string> outcome;  // see ids_or_error
    size_t requests;
  } cases[] = {
      {"Graph: the second page links back to the first",
       "outlook.office365.com",
       "virtual_calendar",
       [&] {
         fake.reply_json("GET", events, {{"value", {{{"id", "a"}}}}, {"@odata.nextLink", second}});
         fake.reply_json("GET", events + "?$skip=1",
                         {{"value", {{{"id", "b"}}}}, {"@odata.nextLink", first}});
       },
       {"a", "b"},
       2},
      {"Graph: the first page links to itself",
       "outlook.office365.com",
       "virtual_calendar",
       [&] {
         fake.reply_json("GET", events, {{"value", {{{"id", "a"}}}}, {"@odata.nextLink", first}});
       },
       {"a"},
       1},
      {"Graph: an item listed again on the next page",
       "outlook.office365.com",
       "virtual_calendar",
       [&] {
         fake.reply_json("GET", events,
                         {{"value", {{{"id", "a"}}, {{"id", "b"}}}}, {"@odata.nextLink", second}});
         fake.reply_json(
             "GET", events + "?$skip=1",
             {{"value", {{{"id", "b"}}, {{"id", "c"}}, json::object(), json::object()}}});
       },
       {"a", "b", "c", "", ""},
       2},
      {"Google: the second page is throttled",
       "imap.gmail.com",
       "virtual_tasks",
       [&] {
         fake.reply_json("GET", tasks, {{"items", {{{"id", "1"}}}}, {"nextPageToken", "t2"}});
         // The 429 names no Retry-After, so it is not asked again: two requests, and the error
         // names page 2 and the status instead of giving page one's rows.
         fake.reply_json("GET", tasks + "?pageToken=t2",
                         {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"}}}}, 429);
       },
       {"error: The provider's listing failed on page 2 (HTTP 429)"},
       2},
      {"Graph: a fresh link on every page",
       "outlook.office365.com",
       "virtual_calendar",
       [&] { fake.reply_with("GET", events, endless); },
       {"error: The provider's listing did not end after 10000 pages"},
       http::kMaxListingPages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    c.serve();
    auto rows = list_virtual_items(account(c.server), c.folder);
    EXPECT_EQ(ids_or_error(rows), c.outcome);
    EXPECT_EQ(fake.requests().size(), c.requests);
  }
}

// A service that is throttling (429) or failing (5xx) has said nothing about the folder or the
// item: its first listing page is not an empty folder and its item reply is not an item with
// empty fields (a run would report success with the items missing or blank). Refusals of the
// token or of the folder (401, 403, 404) keep their answer of an empty folder or item.
TEST_F(VirtualItemsTest, ThrottledOrFailingServiceIsNeverEmpty) {
  // A Graph-style error body; the Zoho cases use HTML or this JSON, and the outcome is the status
  // error either way, so for these statuses the body is not decoded first.
  const std::string throttled = R"({"error":{"code":"TooManyRequests","message":"slow down"}})";
  struct Case {
    const char* what;
    std::string server, folder, item;  // item "": the folder's listing
    std::string path;
    int status;
    std::string body;
    // For listings "ok" means success with no rows; a listing with rows gives "rows" and fails the
    // check.
    std::string outcome;  // the error, or "ok" for an empty folder or an item with empty fields
  } cases[] = {
      {"Graph events throttled", "outlook.office365.com", "virtual_calendar", "",
       "/graph/v1.0/me/events", 429, throttled,
       "The provider's listing failed on page 1 (HTTP 429)"},
      {"Google tasks unavailable", "imap.gmail.com", "virtual_tasks", "",
       "/gtasks/tasks/v1/lists/@default/tasks", 503, throttled,
       "The provider's listing failed on page 1 (HTTP 503)"},
      {"Zoho contacts throttled", "imap.zoho.eu", "virtual_contacts", "", "/zc/eu/api/v1/contacts",
       429, "<html>slow down</html>", "The provider's listing failed on page 1 (HTTP 429)"},
      {"Zoho calendars failing", "imap.zoho.eu", "virtual_calendar", "",
       "/zcal/eu/api/v1/calendars", 500, throttled,
       "The provider's listing failed on page 1 (HTTP 500)"},
      {"Graph event throttled", "outlook.office365.com", "virtual_calendar", "e1",
       "/graph/v1.0/me/events/e1", 429, throttled,
       "The provider could not serve the item (HTTP 429)"},
      {"Graph note unavailable", "outlook.office365.com", "virtual_journals", "p1",
       "/graph/v1.0/me/onenote/pages/p1/content", 503, "<html>Service Unavailable</html>",
       "The provider could not serve the item (HTTP 503)"},
      {"Google contact failing", "imap.gmail.com", "virtual_contacts", "people/c1",
       "/people/v1/people/c1", 502, throttled, "The provider could not serve the item (HTTP 502)"},
      {"Graph events, token refused", "outlook.office365.com", "virtual_calendar", "",
       "/graph/v1.0/me/events", 401, throttled, "ok"},
      {"Google task not found", "imap.gmail.com", "virtual_tasks", "k1",
       "/gtasks/tasks/v1/lists/@default/tasks/k1", 404, throttled, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.reply("GET", c.path, {c.status, c.body});
    std::string outcome;
    if (c.item.empty()) {
      auto rows = list_virtual_items(account(c.server), c.folder);
      // Folds the three listing outcomes into one string so each case can name a single expected
      // outcome.
      outcome = rows ? (rows->empty() ? "ok" : "rows") : rows.error();
    } else {
      auto item = fetch_virtual_item(account(c.server), c.folder, c.item);
      outcome = item ? "ok" : item.error();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

// An access token that expires during a long run (401) is renewed once with the account's
// refresh token and the request sent again; the renewed token serves the later requests for that
// account. A token refused still, or one that cannot be renewed, fails the item with a clear text:
// never an item with empty fields.
TEST_F(VirtualItemsTest, AnExpiredTokenIsRenewedOnceElseTheItemFails) {
  // Points Google's token endpoint at the fake, where the renewal is posted to /google/token.
  ScopedEnv oauth{"QO_GOOGLE_OAUTH_BASE_URL", fake.base_url() + "/google"};
  const std::string task = "/gtasks/tasks/v1/lists/@default/tasks/k1";
  // The task opens to the token "renewed-1" only.
  fake.reply_with("GET", task, [](const test::RecordedRequest& r) {
    if (r.header("authorization") == "Bearer renewed-1")
      return test::CannedReply{200, R"({"title":"Taxes"})"};
    return test::CannedReply{401, R"({"error":{"code":401,"message":"Invalid Credentials"}})"};
  });
  struct Case {
    const char* what;
    std::optional<std::string> refresh_token;
    test::CannedReply token_reply;
    std::string outcome;  // the item's title, or the error
    std::vector<std::string> requests;
  } cases[] = {
      {"renewed", "refresh-1", {200, R"({"access_token":"renewed-1"})"}, "Taxes",
       {"GET Bearer tok", "POST /google/token", "GET Bearer renewed-1"}},
      {"renewed before, by an earlier request", "refresh-1", {500, ""}, "Taxes",
       {"GET Bearer renewed-1"}},
      {"refused again once renewed", "refresh-2", {200, R"({"access_token":"renewed-2"})"},
       "The provider refused the access token (HTTP 401) after it was renewed",
       {"GET Bearer tok", "POST /google/token", "GET Bearer renewed-2"}},
      {"no refresh token", std::nullopt, {200, R"({"access_token":"renewed-1"})"},
       "The provider refused the access token (HTTP 401), and it could not be renewed: Refresh "
       "Token missing",
       {"GET Bearer tok"}},
      {"renewal refused", "refresh-3", {400, R"({"error":"invalid_grant"})"},
       "The provider refused the access token (HTTP 401), and it could not be renewed: Failed to "
       "refresh token: {\"error\":\"invalid_grant\"}",
       {"GET Bearer tok", "POST /google/token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The token reply is set before the requests are cleared, so each case sees only its own
    // traffic.
    fake.reply("POST", "/google/token", c.token_reply);
    fake.clear_requests();
    AccountConfig a = account("imap.gmail.com");
    a.client_id = "client";
    // refresh_token is optional; nullopt stands for an account without one.
    a.refresh_token = c.refresh_token;
    auto item = fetch_virtual_item(a, "virtual_tasks", "k1");
    // body_text holds the item's JSON text; a missing "title" reads as "".
    std::string outcome = item ? nlohmann::json::parse(*item->body_text).value("title", "")
                               : item.error();
    EXPECT_EQ(outcome, c.outcome);
    std::vector<std::string> requests;
    for (const auto& r : fake.requests())
      requests.push_back(r.method == "GET" ? "GET " + r.header("authorization")
                                           : r.method + " " + r.path);
    EXPECT_EQ(requests, c.requests);
  }

  // A listing whose token expires between two pages goes on with the renewed token.
  fake.reply_json("GET", "/gtasks/tasks/v1/lists/@default/tasks",
                  {{"items", {{{"id", "1"}}}}, {"nextPageToken", "t2"}});
  // Page two opens only to renewed-4: page one goes out with tok, page two is refused, the token
  // is renewed, and page two is sent again.
  fake.reply_with("GET", "/gtasks/tasks/v1/lists/@default/tasks?pageToken=t2",
                  [](const test::RecordedRequest& r) {
                    if (r.header("authorization") == "Bearer renewed-4")
                      return test::CannedReply{200, R"({"items":[{"id":"2"}]})"};
                    return test::CannedReply{401, R"({"error":{"code":401}})"};
                  });
  fake.reply("POST", "/google/token", {200, R"({"access_token":"renewed-4"})"});
  AccountConfig a = account("imap.gmail.com");
  a.client_id = "client";
  a.refresh_token = "refresh-4";
  EXPECT_THAT(ids_or_error(list_virtual_items(a, "virtual_tasks")), ElementsAre("1", "2"));
}

// A service throttling (429) or unavailable (503) that names a wait is asked again after it, a few
// times; a stop ends the wait at once and no further request is made.
TEST_F(VirtualItemsTest, AServiceThatAsksToWaitIsAskedAgain) {
  const std::string tasks = "/gtasks/tasks/v1/lists/@default/tasks";
  const std::string event = "/graph/v1.0/me/events/e1";
  // `busy` replies naming `retry_after`, then (if `served`) the answer.
  auto busy_then = [&](const std::string& target, int busy, long status, std::string retry_after,
                       std::optional<std::string> served) {
    // The counter lives behind a shared_ptr because the handler is copied into the fake; copies
    // share one count across calls.
    auto asked = std::make_shared<int>(0);
    fake.reply_with("GET", target, [=](const test::RecordedRequest&) {
      if (++*asked <= busy || !served)
        return test::CannedReply{.status = static_cast<int>(status),
                                 .body = R"({"error":"busy"})",
                                 .headers = {{"Retry-After", retry_after}}};
      return test::CannedReply{200, *served};
    });
  };
  fake.clear_requests();
  // Two 429s naming a wait of 0 seconds, then the page: three requests and one row.
  busy_then(tasks, 2, 429, "0", R"({"items":[{"id":"1"}]})");
  EXPECT_THAT(ids_or_error(list_virtual_items(account("imap.gmail.com"), "virtual_tasks")),
              ElementsAre("1"));
  EXPECT_EQ(fake.requests().size(), 3u);

  fake.clear_requests();
  // An HTTP date already past as the wait is accepted and means asking again at once: two
  // requests.
  busy_then(event, 1, 503, "Sun, 06 Nov 1994 08:49:37 GMT", R"({"location":{"displayName":"L"}})");
  auto item = fetch_virtual_item(account("outlook.office365.com"), "virtual_calendar", "e1");
  ASSERT_TRUE(item.ok()) << item.error();
  EXPECT_EQ(nlohmann::json::parse(*item->body_text).value("location", ""), "L");
  EXPECT_EQ(fake.requests().size(), 2u);

  // Still busy after the retries: the item fails as it did without them.
  fake.clear_requests();
  // Never served: one request plus three retries makes four, and the error is the same as with no
  // retries.
  busy_then(event, 0, 429, "0", std::nullopt);
  item = fetch_virtual_item(account("outlook.office365.com"), "virtual_calendar", "e1");
  EXPECT_EQ(item.ok() ? "ok" : item.error(), "The provider could not serve the item (HTTP 429)");
  EXPECT_EQ(fake.requests().size(), 4u);

  // An hour asked for (cut to a minute): a stop ends the wait.
  fake.clear_requests();
  // The hour is cut to a minute, so without the stop the fetch would still be waiting well past
  // the 30 seconds allowed below.
  busy_then(event, 0, 503, "3600", std::nullopt);
  auto stop = std::make_shared<ControlByte>();
  // The fetch runs on its own thread so this thread can set the stop while it waits; the future is
  // read before the locals it captures by reference go away.
  auto fetched = std::async(std::launch::async, [&] {
    return fetch_virtual_item(account("outlook.office365.com"), "virtual_calendar", "e1", stop);
  });
  // The stop is only set once the first busy reply is recorded, so it lands during the wait rather
  // than before the first request.
  ASSERT_TRUE(test::eventually([&] { return fake.requests().size() == 1; },
                               std::chrono::seconds(60)));
  stop->set(Control::Stopped);
  ASSERT_EQ(fetched.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto stopped = fetched.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().find("Request cancelled"), std::string::npos) << stopped.error();
  // No request followed the stop.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// Zoho contacts: id is contact_id when it is a non-empty string, else the item's index in the
// array; from is the email only when it is a string; size is "Unknown".
TEST_F(VirtualItemsTest, ZohoContacts) {
  const std::string path = "/zc/eu/api/v1/contacts";
  fake.reply_json("GET", path,
                  {{"data",
                    {{{"contact_id", "z1"}, {"first_name", "Ann"}, {"email", "ann@x.org"}},
                     {{"last_name", "Lee"}, {"email", 4}},
                     {{"contact_id", ""}, {"email", " \xc2\xa0 solo@x.org\t"}},
                     {{"first_name", " Al "}, {"last_name", "Bo\xe3\x80\x80"}},
                     "junk"}}});
  auto rows = list("imap.zoho.eu", "virtual_contacts");
  EXPECT_THAT(
      rows,
      ElementsAre(Row("z1", "ann@x.org", "Ann", "", "Unknown"), Row("1", "", "Lee", "", "Unknown"),
                  Row("2", " \xc2\xa0 solo@x.org\t", "solo@x.org", "", "Unknown"),
                  Row("3", "", "Al  Bo", "", "Unknown"), Row("4", "", "", "", "Unknown")));
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer tok");

  // A 401 gives an empty folder without decoding the HTML body, unlike Graph, where a 401 body
  // that is not JSON fails.
  fake.reply("GET", path, {401, "<html>denied</html>"});  // body not read
  EXPECT_TRUE(list("imap.zoho.eu", "virtual_contacts").empty());
  // A JSON reply without "data" is an error, not an empty folder.
  fake.reply_json("GET", path, {{"info", "none"}});
  auto r = list_virtual_items(account("imap.zoho.eu"), "virtual_contacts");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No contacts found");
  fake.reply("GET", path, {200, "oops"});
  r = list_virtual_items(account("imap.zoho.eu"), "virtual_contacts");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("error decoding response body", 0), 0u);

  fake.clear_requests();
  r = list_virtual_items(account("imap.zoho.evil.example"), "virtual_contacts");
  ASSERT_FALSE(r.ok());
  // The region is the text after "imap.zoho."; an unknown one fails before any request is sent.
  EXPECT_EQ(r.error(), "Unsupported Zoho region: evil.example");
  EXPECT_TRUE(fake.requests().empty());
}

// Zoho calendar: the calendar list comes first, then one events request per calendar whose uid is
// a string; "cal/1" is encoded as cal%2F1 in the path.
TEST_F(VirtualItemsTest, ZohoCalendar) {
  fake.reply_json(
      "GET", "/zcal/com.au/api/v1/calendars",
      {{"calendars", {{{"uid", "cal/1"}}, {{"uid", 7}}, {{"uid", "broken"}}, {{"uid", "cal2"}}}}});
  fake.reply_json(
      "GET", "/zcal/com.au/api/v1/calendars/cal%2F1/events",
      {{"events",
        {{{"uid", "ev1"}, {"title", "Demo"}, {"dateandtime", {{"start", "20240101T100000Z"}}}},
         {{"uid", "ev2"}}}}});
  // A calendar whose events request fails (500 with no JSON, or 403) adds no rows and does not
  // fail the listing.
  fake.reply("GET", "/zcal/com.au/api/v1/calendars/broken/events", {500, "not json"});
  fake.reply_json("GET", "/zcal/com.au/api/v1/calendars/cal2/events", {{"events", "none"}}, 403);
  auto rows = list("imap.zoho.com.au", "virtual_calendar");
  EXPECT_THAT(rows, ElementsAre(Row("ev1", "Zoho Calendar", "Demo", "20240101T100000Z", "Unknown"),
                                Row("ev2", "Zoho Calendar", "No Title", "", "Unknown")));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);  // the list and three calendars; the numeric uid is skipped
  // The range: a form-encoded compact object, start first, 30 days apart.
  std::regex range(
      R"(range=%7B%22start%22%3A%22(\d{8}T\d{6}Z)%22%2C%22end%22%3A%22(\d{8}T\d{6}Z)%22%7D)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reqs[1].query, m, range)) << reqs[1].query;
  // Every calendar gets the same range as the first.
  for (int i = 2; i < 4; ++i) EXPECT_EQ(reqs[i].query, reqs[1].query);
  // strptime plus timegm reads the compact time as UTC seconds, so the difference below is in
  // seconds.
  auto to_time = [](const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    return timegm(&tm);
  };
  auto span = to_time(m[2]) - to_time(m[1]);
  // 2592000 seconds is 30 days of 86400; five seconds allow for the clock moving while the range
  // is built.
  EXPECT_GE(span, 2592000);
  EXPECT_LE(span, 2592000 + 5);

  fake.reply_json("GET", "/zcal/com.au/api/v1/calendars", {{"calendars", json::array()}});
  fake.clear_requests();
  EXPECT_TRUE(list("imap.zoho.com.au", "virtual_calendar").empty());
  // No calendars: only the list request is made.
  EXPECT_EQ(fake.requests().size(), 1u);
  fake.reply_json("GET", "/zcal/com.au/api/v1/calendars", {{"calendars", "x"}}, 200);
  auto r = list_virtual_items(account("imap.zoho.com.au"), "virtual_calendar");
  ASSERT_FALSE(r.ok());
  // Under 200 a "calendars" value that is not an array is an error, while under 401 the same body
  // gives an empty folder.
  EXPECT_EQ(r.error(), "No calendars found");
  fake.reply_json("GET", "/zcal/com.au/api/v1/calendars", {{"calendars", "x"}}, 401);
  EXPECT_TRUE(list("imap.zoho.com.au", "virtual_calendar").empty());
}

// Each Zoho calendar takes a request of its own: a calendar named twice is read once, and a list
// of more calendars than a listing may have pages is refused before any is read.
TEST_F(VirtualItemsTest, ZohoCalendarsNamedTwiceOrPastTheLimit) {
  const std::string calendars = "/zcal/com/api/v1/calendars";
  fake.reply_json("GET", calendars + "/c1/events", {{"events", {{{"uid", "ev1"}}}}});
  json many = json::array();
  // Builds kMaxListingPages + 1 calendars (0 through the limit inclusive), one more than allowed.
  for (size_t i = 0; i <= http::kMaxListingPages; ++i)
    many.push_back({{"uid", "c" + std::to_string(i)}});
  struct Case {
    const char* what;
    json listed;
    std::vector<std::string> outcome;  // see ids_or_error
    size_t requests;
  } cases[] = {
      {"named twice", json::array({{{"uid", "c1"}}, {{"uid", "c1"}}}), {"ev1"}, 2},
      {"past the limit", many, {"error: The provider lists more than 10000 calendars"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_requests();
    fake.reply_json("GET", calendars, {{"calendars", c.listed}});
    auto rows = list_virtual_items(account("imap.zoho.com"), "virtual_calendar");
    EXPECT_EQ(ids_or_error(rows), c.outcome);
    EXPECT_EQ(fake.requests().size(), c.requests);
  }
}

// Each kind's details come back as a JSON object with fixed keys, missing fields as "", written
// with sorted keys; the id is percent-encoded as one path segment.
TEST_F(VirtualItemsTest, ItemDetailsPerProviderAndKind) {
  struct Case {
    std::string server, folder, id, target;
    std::string reply;  // body the fake answers
    std::string body_text;
  } cases[] = {
      {"outlook.office365.com", "virtual_calendar", "AAk=/x?y",
       "/graph/v1.0/me/events/AAk%3D%2Fx%3Fy",
       R"({"subject":"s","body":{"content":"<b>\"hi\"</b>"},"start":{"dateTime":"S"},"end":{"dateTime":"E"}})",
       R"({"description":"<b>\"hi\"</b>","end":"E","location":"","start":"S"})"},
      {"outlook.office365.com", "virtual_contacts", "c1", "/graph/v1.0/me/contacts/c1",
       R"({"companyName":"ACME","jobTitle":"Boss","businessPhones":[],"mobilePhone":"+1"})",
       R"({"company":"ACME","jobTitle":"Boss","phone":"+1","website":""})"},
      // A dot segment would be squashed out of the path: it is sent encoded, as a name.
      {"outlook.office365.com", "virtual_contacts", "..", "/graph/v1.0/me/contacts/%2E%2E",
       R"({"companyName":"Dots"})", R"({"company":"Dots","jobTitle":"","phone":"","website":""})"},
      {"imap.gmail.com", "virtual_contacts", "people/..",
       "/people/v1/people/%2E%2E?personFields=names,emailAddresses,phoneNumbers,organizations",
       R"({})", R"({"company":"","jobTitle":"","phone":"","website":""})"},
      {"outlook.office365.com", "virtual_contacts", "c2", "/graph/v1.0/me/contacts/c2",
       R"({"businessPhones":["+2",3],"mobilePhone":"+1"})",
       R"({"company":"","jobTitle":"","phone":"+2","website":""})"},
      {"outlook.office365.com", "virtual_tasks", "t1", "/graph/v1.0/me/todo/lists/tasks/tasks/t1",
       R"({"title":"T","status":"notStarted","body":{"content":"C"},"dueDateTime":{"dateTime":"D"}})",
       R"({"content":"C","due":"D","status":"notStarted","title":"T"})"},
      {"outlook.office365.com", "virtual_journals", "p1", "/graph/v1.0/me/onenote/pages/p1/content",
       "<html>\n<p class=\"a\">x\\y</p>", R"("<html>\n<p class=\"a\">x\\y</p>")"},
      {"imap.gmail.com", "virtual_calendar", "g1", "/gcal/calendar/v3/calendars/primary/events/g1",
       R"({"description":"d","location":"L","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02","dateTime":5}})",
       R"({"description":"d","end":"2024-05-02","location":"L","start":"2024-05-01"})"},
      {"imap.gmail.com", "virtual_contacts", "people/c1",
       "/people/v1/people/c1?personFields=names,emailAddresses,phoneNumbers,organizations",
       R"({"organizations":[{"name":"Org","title":"Dev"}],"phoneNumbers":[{"value":"555"}]})",
       R"({"company":"Org","jobTitle":"Dev","phone":"555","website":""})"},
      {"imap.gmail.com", "virtual_tasks", "k1", "/gtasks/tasks/v1/lists/@default/tasks/k1",
       R"({"title":"T","notes":"N","status":"needsAction","due":"D"})",
       R"({"content":"N","due":"D","status":"needsAction","title":"T"})"},
      {"imap.zoho.in", "virtual_contacts", "3", "/zc/in/api/v1/contacts/3",
       R"({"data":[{"company":"Z","job_title":"J","mobile":"M","website":"W"}]})",
       R"({"company":"Z","jobTitle":"J","phone":"M","website":"W"})"},
      {"imap.zoho.in", "virtual_contacts", "4", "/zc/in/api/v1/contacts/4", R"({"data":[]})",
       R"({"company":"","jobTitle":"","phone":"","website":""})"},
      // An error document is read like an item (a refused token fails instead, see below).
      {"imap.gmail.com", "virtual_tasks", "k2", "/gtasks/tasks/v1/lists/@default/tasks/k2",
       R"({"error":{"code":403}})", R"({"content":"","due":"","status":"","title":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.folder + " " + c.id);
    fake.clear_requests();
    const std::string path = c.target.substr(0, c.target.find('?'));
    // Only k2 answers 403; every other case is served with 200.
    fake.reply("GET", path, {c.id == "k2" ? 403 : 200, c.reply});
    auto item = fetch_virtual_item(account(c.server), c.folder, c.id);
    ASSERT_TRUE(item.ok()) << item.error();
    EXPECT_EQ(item->body_text, c.body_text);
    // Details fill body_text only, never an HTML body or attachments.
    EXPECT_FALSE(item->body_html.has_value());
    EXPECT_TRUE(item->attachments.empty());
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target(), c.target);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  }

  // Zoho calendar items need no request.
  fake.clear_requests();
  // The item is built from its id alone, with the quote escaped as JSON.
  auto z = fetch_virtual_item(account("imap.zoho.eu"), "virtual_calendar", "ev\"1");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->body_text, R"({"description":"Exported Zoho Calendar Event","event_id":"ev\"1"})");
  EXPECT_TRUE(fake.requests().empty());

  // A body that is not JSON fails, but for notes, which are text.
  fake.reply("GET", "/graph/v1.0/me/contacts/bad", {200, "<html>"});
  auto bad = fetch_virtual_item(account("outlook.office365.com"), "virtual_contacts", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("error decoding response body", 0), 0u);
}

// The named attachment of an item message, as the message reader finds it.
std::string attachment_of(const std::string& message, std::string_view file_name) {
  // Reads the message back with the program's own MIME parser, so the check sees what a reader of
  // the message would find.
  auto parsed = parse_mime_message(message);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  if (!parsed.ok()) return {};
  // A missing attachment yields "(no name)", which makes a failed comparison show what was
  // missing.
  return find_attachment_part(parsed->root(), file_name)
      .value_or("(no " + std::string(file_name) + ")");
}

TEST_F(VirtualItemsTest, ItemMessageCarriesTheItemsData) {
  EmailSummary row{"g1", "me@gmail.com", "Lunch, team", "2024-05-01", "0 B"};
  fake.reply_json("GET", "/gcal/calendar/v3/calendars/primary/events/g1",
                  {{"location", "Cafe"}, {"start", {{"date", "2024-05-01"}}}});
  // The message mixes the listing row (id, subject) with the fetched details (location, start).
  auto msg = virtual_item_message(account("imap.gmail.com"), "virtual_calendar", row);
  ASSERT_TRUE(msg.ok()) << msg.error();
  EXPECT_EQ(
      msg->rfind("Subject: Calendar Appointment\r\nX-Quorvane-Virtual-Type: virtual_calendar\r\n",
                 0),
      0u);
  // The event goes into an attachment named event.ics.
  EXPECT_NE(msg->find("filename=\"event.ics\""), std::string::npos);
  // The attachment is the item's own event.
  const std::string ics = attachment_of(*msg, "event.ics");
  EXPECT_NE(ics.find("BEGIN:VEVENT\r\nUID:g1\r\n"), std::string::npos) << ics;
  // Start date 2024-05-01 becomes DTSTART;VALUE=DATE:20240501, and the comma in the subject is
  // escaped as "\," for iCalendar text.
  EXPECT_NE(ics.find("DTSTART;VALUE=DATE:20240501\r\nSUMMARY:Lunch\\, team\r\nLOCATION:Cafe\r\n"),
            std::string::npos)
      << ics;

  fake.reply("GET", "/gcal/calendar/v3/calendars/primary/events/g1", {200, "nope"});
  auto failed = virtual_item_message(account("imap.gmail.com"), "virtual_calendar", row);
  ASSERT_FALSE(failed.ok());
  // A details reply that cannot be decoded fails the whole message.
  EXPECT_EQ(failed.error().rfind("error decoding response body", 0), 0u);
  // A folder that is not virtual has no item message.
  EXPECT_FALSE(virtual_item_message(account("imap.gmail.com"), "virtual_mail", row).ok());
}

TEST_F(VirtualItemsTest, MicrosoftTaskDueDateAndNoteAsText) {
  fake.reply_json(
      "GET", "/graph/v1.0/me/todo/lists/tasks/tasks/t1",
      {{"title", "Taxes"},
       {"status", "notStarted"},
       {"dueDateTime", {{"dateTime", "2024-04-15T00:00:00.0000000"}, {"timeZone", "UTC"}}}});
  EmailSummary task{"t1", "To-Do", "Taxes", "2024-01-02T08:00:00Z", "0 B"};
  auto todo = virtual_item_message(account("outlook.office365.com"), "virtual_tasks", task);
  ASSERT_TRUE(todo.ok()) << todo.error();
  const std::string ics = attachment_of(*todo, "task.ics");
  // "2024-04-15T00:00:00.0000000" becomes DUE;VALUE=DATE:20240415 in the task.ics attachment.
  EXPECT_NE(ics.find("\r\nDUE;VALUE=DATE:20240415\r\n"), std::string::npos) << ics;

  fake.reply("GET", "/graph/v1.0/me/onenote/pages/p1/content",
             {200,
              "<html><head><title>Trip</title></head><body><div><p>Pack &amp; go</p>"
              "<ul><li>tickets</li><li>passport</li></ul></div></body></html>"});
  EmailSummary page{"p1", "OneNote", "Trip", "2024-01-02T08:00:00Z", "0 B"};
  auto note = virtual_item_message(account("outlook.office365.com"), "virtual_journals", page);
  ASSERT_TRUE(note.ok()) << note.error();
  // The HTML becomes plain text: the title is dropped, &amp; is decoded, a paragraph ends with a
  // blank line, and each list item is a "- " line.
  EXPECT_EQ(attachment_of(*note, "note.txt"), "Pack & go\n\n- tickets\n- passport");
}

}  // namespace
}  // namespace qo
