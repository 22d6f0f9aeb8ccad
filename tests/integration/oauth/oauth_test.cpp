// Token requests against the fake provider: routing, check order, status handling, the texts,
// and the form bodies as they go over the wire.
#include "imap_service/oauth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_provider.h"
#include "imap_service/oauth_commands.h"

namespace qo {
namespace {

using nlohmann::json;
using test::FakeProvider;
using test::ScopedEnv;

// Most tests get this reply. It carries a new refresh token so tests can check that the token is
// not taken.
const char* kTokenDoc = R"({"access_token":"new-access","expires_in":3599,"refresh_token":"rt2"})";

// Each test gets its own fake provider. The three ScopedEnv members point the Google, Microsoft
// login and Zoho base URLs at separate prefixes on it, so the path a request lands on shows which
// provider it was routed to. Members are built in declaration order, so fake exists before its
// base_url is read, and they are destroyed in reverse. The Zoho override keeps "{region}" for the
// code to fill in.
class TokenTest : public ::testing::Test {
 protected:
  FakeProvider fake;
  ScopedEnv google{"QO_GOOGLE_OAUTH_BASE_URL", fake.base_url() + "/google"};
  ScopedEnv microsoft{"QO_MICROSOFT_LOGIN_BASE_URL", fake.base_url() + "/ms/"};
  ScopedEnv zoho{"QO_ZOHO_ACCOUNTS_BASE_URL", fake.base_url() + "/zoho/{region}"};

  // Every token path answers the same document, so a test sees where a request went.
  void answer_everywhere(int status, const std::string& body) {
    // Besides the usual tenants, the list includes the empty-tenant path and the escaped-tenant
    // path, so the routing tests can see exactly where a tenant segment went.
    for (const char* path :
         {"/google/token", "/ms/common/oauth2/v2.0/token", "/ms/contoso/oauth2/v2.0/token",
          "/ms//oauth2/v2.0/token", "/ms/a%2Fb%3Fc/oauth2/v2.0/token", "/zoho/eu/oauth/v2/token",
          "/zoho/com.au/oauth/v2/token", "/zoho/com/oauth/v2/token"})
      fake.reply("POST", path, {status, body});
  }

  // The test fails unless the fake saw exactly one request. With none, this returns "" instead of
  // indexing an empty list, so the caller's path comparison fails cleanly.
  std::string only_path() {
    auto reqs = fake.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? "" : reqs[0].path;
  }
};

// Every credential is set, so a test clears only the field it checks. The "old-access" value shows
// whether a call overwrote pass.
AccountConfig account(std::string server) {
  AccountConfig a;
  a.server = std::move(server);
  a.user = "user@example.com";
  a.pass = "old-access";
  a.client_id = "cid";
  a.client_secret = "s3cret";
  a.refresh_token = "rt1";
  return a;
}

// Routing goes by the provider text. Only the exact lowercase "office365" goes to Microsoft, with
// tenant "common" when none is given. "zoho:" plus a region goes to Zoho, and the region ends at
// the next colon, so "zoho:com.au:more:text" uses "com.au". Everything else, empty text included,
// goes to Google. The tenant is escaped into a single path segment, and an empty tenant leaves an
// empty segment.
TEST_F(TokenTest, CodeExchangeRoutesByProviderName) {
  answer_everywhere(200, kTokenDoc);
  struct Case {
    std::string provider;
    std::optional<std::string> tenant;
    std::string path;
  } cases[] = {
      {"gmail", std::nullopt, "/google/token"},
      {"outlook", "contoso", "/google/token"},  // only "office365" means Microsoft
      {"Office365", std::nullopt, "/google/token"},
      {"zoho", std::nullopt, "/google/token"},  // no colon: not Zoho
      {"", std::nullopt, "/google/token"},
      {"office365", std::nullopt, "/ms/common/oauth2/v2.0/token"},
      {"office365", "contoso", "/ms/contoso/oauth2/v2.0/token"},
      {"office365", "", "/ms//oauth2/v2.0/token"},
      {"office365", "a/b?c", "/ms/a%2Fb%3Fc/oauth2/v2.0/token"},  // tenant stays one segment
      {"zoho:eu", std::nullopt, "/zoho/eu/oauth/v2/token"},
      {"zoho:com.au:more:text", std::nullopt, "/zoho/com.au/oauth/v2/token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Requests from earlier rows are cleared, so only_path sees only this row's request.
    fake.clear_requests();
    // The fields go in this order: provider, code, client id, secret, redirect URI, tenant.
    auto reply = exchange_oauth_token({c.provider, "code", "cid", std::nullopt, "r", c.tenant});
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The whole document comes back as sent, with its refresh token and expiry.
    EXPECT_EQ(*reply, json::parse(kTokenDoc));
    EXPECT_EQ(only_path(), c.path);
  }
}

// The form fields go in the order client_id, code, redirect_uri, grant_type. client_secret comes
// last and only when a secret is given: with no secret it is left out, and with an empty secret it
// is still sent as "client_secret=". Each row encodes the same code, client id and redirect URI.
TEST_F(TokenTest, CodeExchangeFormOnTheWire) {
  answer_everywhere(200, kTokenDoc);
  struct Case {
    std::optional<std::string> secret;
    std::string body;
  } cases[] = {
      {std::nullopt,
       "client_id=c+i%2Fd&code=a+b%2Bc%2F%3D%26%C3%A9*-._%7E&redirect_uri=quorvane-ostrevan%3A%2F%"
       "2Fauth%3Fx%3D1&grant_type=authorization_code"},
      {"",
       "client_id=c+i%2Fd&code=a+b%2Bc%2F%3D%26%C3%A9*-._%7E&redirect_uri=quorvane-ostrevan%3A%"
       "2F%2Fauth%3Fx%3D1&grant_type=authorization_code&client_secret="},
      {"p&q",
       "client_id=c+i%2Fd&code=a+b%2Bc%2F%3D%26%C3%A9*-._%7E&redirect_uri=quorvane-ostrevan%"
       "3A%2F%2Fauth%3Fx%3D1&grant_type=authorization_code&client_secret=p%26q"},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    auto reply = exchange_oauth_token({"gmail", "a b+c/=&\xc3\xa9*-._~", "c i/d", c.secret,
                                       "quorvane-ostrevan://auth?x=1", std::nullopt});
    ASSERT_TRUE(reply.ok()) << reply.error();
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
    // Client credentials travel only in the form body; no Authorization header is sent.
    EXPECT_EQ(reqs[0].header("authorization"), "");
    // The form serializer keeps "*-._" and encodes everything else, "~" too.
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// A JSON body with an error status is still returned as the document, so the caller can read the
// provider's error fields. A body that is not JSON fails with a decode error.
TEST_F(TokenTest, CodeExchangeAnswersAnyJsonDocumentAndFailsOnOthers) {
  const char* error_doc = R"({"error":"invalid_grant","error_description":"Bad code"})";
  fake.reply("POST", "/google/token", {400, error_doc});
  auto reply = exchange_oauth_token({"gmail", "code", "cid", "sec", "r", std::nullopt});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, json::parse(error_doc));

  fake.reply("POST", "/google/token", {200, "<html>not json</html>", "text/html"});
  reply = exchange_oauth_token({"gmail", "code", "cid", "sec", "r", std::nullopt});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("error decoding response body", 0), 0u) << reply.error();
  // The decode error must not quote the body.
  EXPECT_EQ(reply.error().find("html"), std::string::npos) << "no body bytes in the text";
}

// A bad region is refused before any request is made, for both code exchange and refresh.
TEST_F(TokenTest, UnsupportedZohoRegionSendsNothing) {
  answer_everywhere(200, kTokenDoc);
  struct Case {
    std::string provider;
    std::string error;
  } cases[] = {
      {"zoho:", "Unsupported Zoho region: "},
      {"zoho:evil.example/x", "Unsupported Zoho region: evil.example/x"},
      {"zoho:EU", "Unsupported Zoho region: EU"},
  };
  for (const auto& c : cases) {
    auto reply = exchange_oauth_token({c.provider, "code", "cid", "sec", "r", std::nullopt});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), c.error);
  }
  // For refresh the region comes from the server name. "imapzoho" is still sent down the Zoho
  // route, and since it has no "zoho." in it the whole name becomes the region, which is then
  // refused.
  AccountConfig a = account("imap.zoho.evil.example");
  auto refreshed = refresh_access_token(a);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "Unsupported Zoho region: evil.example");
  a.server = "imapzoho";  // no "zoho.": the whole server text is the region
  refreshed = refresh_access_token(a);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "Unsupported Zoho region: imapzoho");
  // No refused region led to a request.
  EXPECT_TRUE(fake.requests().empty());
}

// The client ID is checked before the refresh token, so with both missing the text names the
// client ID. A failed check leaves pass as it was and sends nothing.
TEST_F(TokenTest, RefreshChecksComeFirstAndInOrder) {
  struct Case {
    bool client_id;
    bool refresh_token;
    std::string error;
  } cases[] = {
      {false, false, "Client ID missing"},
      {false, true, "Client ID missing"},
      {true, false, "Refresh Token missing"},
  };
  for (const auto& c : cases) {
    AccountConfig a = account("imap.gmail.com");
    if (!c.client_id) a.client_id.reset();
    if (!c.refresh_token) a.refresh_token.reset();
    auto r = refresh_access_token(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(a.pass, "old-access");
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Refresh routes by server name. Microsoft is checked before Zoho, so "outlook.zoho.eu" goes to
// Microsoft, and the tenant defaults to "common". Only the access token is stored, in pass; the
// refresh token in the reply is not taken.
TEST_F(TokenTest, RefreshRoutesByServerAndStoresTheToken) {
  answer_everywhere(200, kTokenDoc);
  struct Case {
    std::string server;
    std::optional<std::string> tenant;
    std::string path;
  } cases[] = {
      {"imap.gmail.com", std::nullopt, "/google/token"},
      {"outlook.office365.com", std::nullopt, "/ms/common/oauth2/v2.0/token"},
      {"outlook.office365.com", "contoso", "/ms/contoso/oauth2/v2.0/token"},
      {"outlook.office365.com", "", "/ms//oauth2/v2.0/token"},
      {"imap.zoho.eu", std::nullopt, "/zoho/eu/oauth/v2/token"},
      {"zoho.imap.zoho.com", std::nullopt, "/zoho/com/oauth/v2/token"},
      {"outlook.zoho.eu", std::nullopt, "/ms/common/oauth2/v2.0/token"},  // Microsoft first
      {"imap.Outlook.com", std::nullopt, "/google/token"},                // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    fake.clear_requests();
    AccountConfig a = account(c.server);
    a.tenant_id = c.tenant;
    auto r = refresh_access_token(a);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "new-access");
    EXPECT_EQ(a.pass, "new-access");
    EXPECT_EQ(a.refresh_token, "rt1") << "a new refresh token in the reply is not taken";
    EXPECT_EQ(only_path(), c.path);
  }
}

// Two refreshes run against one account. The first has a secret, so client_secret comes last. The
// second has the secret reset, so the field is left out instead of being sent empty. The slashes,
// space and "&" in the refresh token are form-encoded.
TEST_F(TokenTest, RefreshFormOnTheWire) {
  answer_everywhere(200, kTokenDoc);
  AccountConfig a = account("imap.gmail.com");
  a.refresh_token = "1//r t&x";
  ASSERT_TRUE(refresh_access_token(a).ok());
  a.client_secret.reset();
  ASSERT_TRUE(refresh_access_token(a).ok());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            "client_id=cid&refresh_token=1%2F%2Fr+t%26x&grant_type=refresh_token&client_secret="
            "s3cret");
  EXPECT_EQ(reqs[1].body, "client_id=cid&refresh_token=1%2F%2Fr+t%26x&grant_type=refresh_token");
}

// Status handling shared by the refresh and client-credentials grants.
TEST_F(TokenTest, StatusAndBodyHandling) {
  // Each row runs both the refresh and client-credentials grants against one tenant route. An
  // empty refresh_error means both succeed; 201 counts as success like 200. A failing status gives
  // a fixed prefix plus the body as text, with invalid bytes replaced and an empty body giving
  // just the prefix. A success status whose access_token is missing, not a string, null, or whose
  // body is not an object gives the "No access_token" text. A body that is not JSON fails to
  // decode.
  struct Case {
    int status;
    std::string body;
    std::string refresh_error;  // "" = success
    std::string credentials_error;
  } cases[] = {
      {200, kTokenDoc, "", ""},
      {201, R"({"access_token":"new-access"})", "", ""},
      {401, R"({"error":"invalid_client"})",
       R"(Failed to refresh token: {"error":"invalid_client"})",
       R"(Failed to fetch token: {"error":"invalid_client"})"},
      {500, "plain text \xff", "Failed to refresh token: plain text \xef\xbf\xbd",
       "Failed to fetch token: plain text \xef\xbf\xbd"},
      {302, "", "Failed to refresh token: ", "Failed to fetch token: "},
      {200, R"({"access_token":42})", "No access_token in refresh response",
       "No access_token in response"},
      {200, R"({"access_token":null})", "No access_token in refresh response",
       "No access_token in response"},
      {200, R"({"token_type":"Bearer"})", "No access_token in refresh response",
       "No access_token in response"},
      {200, R"(["access_token"])", "No access_token in refresh response",
       "No access_token in response"},
      {200, "access_token=abc", "error decoding response body", "error decoding response body"},
      {200, "", "error decoding response body", "error decoding response body"},
  };
  // Both grants run in every row. On success pass shows "new-access", which the refresh wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.reply("POST", "/ms/contoso/oauth2/v2.0/token", {c.status, c.body});
    AccountConfig a = account("outlook.office365.com");
    a.tenant_id = "contoso";
    auto refreshed = refresh_access_token(a);
    auto fetched = fetch_client_credentials_token(a);
    if (c.refresh_error.empty()) {
      ASSERT_TRUE(refreshed.ok()) << refreshed.error();
      ASSERT_TRUE(fetched.ok()) << fetched.error();
      EXPECT_EQ(*fetched, "new-access");
      EXPECT_EQ(a.pass, "new-access");
      continue;
    }
    ASSERT_FALSE(refreshed.ok());
    ASSERT_FALSE(fetched.ok());
    // A failed refresh must leave the stored access token alone.
    EXPECT_EQ(a.pass, "old-access");
    // Decode errors are compared by prefix only. The check for "abc" makes sure the body of the
    // form-like row is not quoted.
    if (c.refresh_error.rfind("error decoding", 0) == 0) {
      EXPECT_EQ(refreshed.error().rfind(c.refresh_error, 0), 0u) << refreshed.error();
      EXPECT_EQ(fetched.error().rfind(c.credentials_error, 0), 0u) << fetched.error();
      EXPECT_EQ(refreshed.error().find("abc"), std::string::npos);
    } else {
      EXPECT_EQ(refreshed.error(), c.refresh_error);
      EXPECT_EQ(fetched.error(), c.credentials_error);
    }
  }
}

// The checks run in the order tenant, client ID, secret, and the first missing one is named. The
// route depends on the tenant alone.
TEST_F(TokenTest, ClientCredentialsChecksRouteAndForm) {
  fake.reply("POST", "/ms/contoso/oauth2/v2.0/token", {200, kTokenDoc});
  struct Case {
    bool tenant, client_id, secret;
    std::string error;
  } cases[] = {
      {false, false, false, "Tenant ID missing"},
      {false, true, true, "Tenant ID missing"},
      {true, false, false, "Client ID missing"},
      {true, true, false, "Client Secret missing"},
  };
  for (const auto& c : cases) {
    AccountConfig a = account("imap.gmail.com");  // the server text plays no part
    if (c.tenant) a.tenant_id = "contoso";
    if (!c.client_id) a.client_id.reset();
    if (!c.secret) a.client_secret.reset();
    auto r = fetch_client_credentials_token(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the failed checks sent a request.
  EXPECT_TRUE(fake.requests().empty());

  // The form holds client_id, a fixed Graph ".default" scope, client_secret and grant_type, in
  // that order. The "+" and space in the secret are encoded. The token is returned but not written
  // to pass.
  AccountConfig a = account("imap.gmail.com");
  a.tenant_id = "contoso";
  a.client_secret = "s+e c";
  auto r = fetch_client_credentials_token(a);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "new-access");
  EXPECT_EQ(a.pass, "old-access") << "the record is left unchanged";
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/ms/contoso/oauth2/v2.0/token");
  EXPECT_EQ(reqs[0].body,
            "client_id=cid&scope=https%3A%2F%2Fgraph.microsoft.com%2F.default&client_secret=s%2Be+"
            "c&grant_type=client_credentials");
}

// The fourth field of the reply makes the fake cut the connection before sending the body.
TEST_F(TokenTest, TransportFailuresKeepSecretsOut) {
  // A connection cut before the body, then a port with nobody listening.
  fake.reply("POST", "/google/token", {200, "", "application/json", true});
  AccountConfig a = account("imap.gmail.com");
  a.tenant_id = "contoso";
  auto cut = refresh_access_token(a);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("error sending request", 0), 0u) << cut.error();

  // Once gone is destroyed, its URL names a port that no provider serves, so the grants below fail
  // while connecting.
  std::string closed;
  {
    FakeProvider gone;
    closed = gone.base_url();
  }
  ScopedEnv g("QO_GOOGLE_OAUTH_BASE_URL", closed);
  ScopedEnv m("QO_MICROSOFT_LOGIN_BASE_URL", closed);
  // Each error comes from one path: code exchange, refresh, client credentials, or the cut
  // connection. Each must start with the transport prefix and contain none of the secret, refresh
  // token, code or old access token it was given.
  std::vector<std::string> errors = {
      exchange_oauth_token({"gmail", "the-code", "cid", "s3cret", "r", std::nullopt}).error(),
      refresh_access_token(a).error(), fetch_client_credentials_token(a).error(), cut.error()};
  for (const auto& e : errors) {
    EXPECT_EQ(e.rfind("error sending request", 0), 0u) << e;
    for (const char* secret : {"s3cret", "rt1", "the-code", "old-access"})
      EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }
  EXPECT_EQ(a.pass, "old-access");
}

// A reply nested past 127 levels is refused before it is parsed, so nothing (the command writing
// it back for the page included) recurses once per level of an outside document.
TEST_F(TokenTest, DeeplyNestedRepliesAreRefused) {
  // nest(n) builds n nested empty arrays. 127 levels are read; 128 levels are refused, and the
  // error points at column 128, the first bracket past the limit.
  const auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string refused =
      "error decoding response body: recursion limit exceeded at line 1 column 128";
  // The exchange command gets the same nested replies. For 127 levels its answer is the document
  // written back compactly, which equals nest(127) exactly.
  AppContext ctx;
  CommandCall call{ctx, "main"};
  const auto command = oauth_commands().at(0).fn;
  const json args = {{"provider", "office365"},
                     {"code", "c"},
                     {"clientId", "id"},
                     {"redirectUri", "r"},
                     {"tenantId", "contoso"}};
  AccountConfig a = account("outlook.office365.com");
  a.tenant_id = "contoso";
  struct Case {
    size_t levels;
    std::string command;  // its reply or its error
    std::string refresh, fetch;
  } cases[] = {
      {100000, refused, refused, refused},
      {128, refused, refused, refused},
      {127, nest(127), "No access_token in refresh response", "No access_token in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    // Every token route answers this row's nesting, so all three calls see the same body.
    answer_everywhere(200, nest(c.levels));
    auto exchanged = command(CommandArgs("exchange_oauth_token", args), call);
    // For the command, the reply and the error share one column.
    EXPECT_EQ(exchanged ? *exchanged : exchanged.error(), c.command);
    auto refreshed = refresh_access_token(a);
    EXPECT_EQ(refreshed ? "" : refreshed.error(), c.refresh);
    auto fetched = fetch_client_credentials_token(a);
    EXPECT_EQ(fetched ? "" : fetched.error(), c.fetch);
  }
}

// Exactly one command is registered: exchange_oauth_token, run as a task. It reads provider, code,
// clientId, redirectUri and tenantId in that order, and the first missing key wins. Dropping both
// code and provider reports provider; dropping code and redirectUri reports code. probe builds the
// same missing-key texts the command produces.
TEST_F(TokenTest, ExchangeCommandReadsArgumentsInOrderAndAnswersTheDocument) {
  auto specs = oauth_commands();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "exchange_oauth_token");
  EXPECT_EQ(specs[0].mode, RunMode::Task);
  AppContext ctx;
  CommandCall call{ctx, "main"};
  auto run = [&](json args) {
    return specs[0].fn(CommandArgs("exchange_oauth_token", std::move(args)), call);
  };
  const json full = {{"provider", "office365"}, {"code", "c"},        {"clientId", "id"},
                     {"clientSecret", nullptr}, {"redirectUri", "r"}, {"tenantId", "contoso"}};

  // Missing or ill-typed keys, the first in reading order wins.
  CommandArgs probe("exchange_oauth_token", json::object());
  struct Case {
    std::vector<std::string> drop;
    std::string error;
  } cases[] = {
      {{"code", "provider"}, probe.missing("provider").text},
      {{"code", "redirectUri"}, probe.missing("code").text},
      {{"clientId"}, probe.missing("clientId").text},
      {{"redirectUri"}, probe.missing("redirectUri").text},
  };
  for (const auto& c : cases) {
    json args = full;
    for (const auto& k : c.drop) args.erase(k);
    auto r = run(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // A tenantId that is not a string is refused too. None of these failures sent a request.
  json bad = full;
  bad["tenantId"] = 7;
  EXPECT_FALSE(run(bad).ok());
  EXPECT_TRUE(fake.requests().empty());

  // A 400 reply still succeeds. Its keys arrive in one order and come back sorted, so the command
  // writes out the parsed document instead of passing the body through.
  fake.reply("POST", "/ms/contoso/oauth2/v2.0/token",
             {400, R"({"error_description":"x","error":"invalid_grant"})"});
  auto r = run(full);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"error":"invalid_grant","error_description":"x"})");
  // A null clientSecret sends no client_secret field.
  EXPECT_EQ(fake.requests().at(0).body,
            "client_id=id&code=c&redirect_uri=r&grant_type=authorization_code");
}

}  // namespace
}  // namespace qo
