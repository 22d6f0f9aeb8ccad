/*
 * Checks how an AccountConfig is built from JSON in three ways. account_from_args reads plain keys
 * from a command's arguments and reports the first failure in reading order.
 * account_from_prefixed_args reads the same fields under a "source" or "target" prefix.
 * account_from_stored does not fail, and falls back to a default for each key that is missing or
 * of the wrong kind. The tests pin which fields are required, which values count as absent, and
 * when uses_xoauth2 is true.
 */
#include "imap_service/account_config.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

using nlohmann::json;

// The full set mixes cases: an empty tenantId, a null clientSecret and a refreshToken that a
// browsing command does not keep. All required fields must still read back exactly.
TEST(AccountFromArgs, BrowsingArguments) {
  json full = {{"server", "imap.example.org"},
               {"port", 993},
               {"user", "a@example.org"},
               {"pass", "secret"},
               {"useSsl", true},
               {"tenantId", ""},
               {"clientId", "cid"},
               {"clientSecret", nullptr},
               {"refreshToken", "ignored"}};
  // The command name passed here appears in every error text, as FirstFailureInReadingOrder shows.
  auto c = account_from_args(CommandArgs("login_imap", full));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->server, "imap.example.org");
  EXPECT_EQ(c->port, 993);
  EXPECT_EQ(c->user, "a@example.org");
  EXPECT_EQ(c->pass, "secret");
  EXPECT_TRUE(c->use_ssl);
  EXPECT_EQ(c->tenant_id, "");  // present, even empty
  EXPECT_EQ(c->client_id, "cid");
  EXPECT_FALSE(c->client_secret.has_value());  // null: absent
  EXPECT_FALSE(c->refresh_token.has_value());  // never read by the browsing commands
  // True here with clientId given and clientSecret absent, so a client secret is not needed for
  // it.
  EXPECT_TRUE(c->uses_xoauth2());

  // The five required keys alone are enough; with no OAuth keys uses_xoauth2 is false.
  json minimal = {{"server", "s"}, {"port", 143}, {"user", "u"}, {"pass", "p"}, {"useSsl", false}};
  auto m = account_from_args(CommandArgs("fetch_emails", minimal));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->uses_xoauth2());
}

// Each case breaks several rules at once. The expected error names the earliest key in reading
// order. In the second case port, pass and useSsl are all missing, and only port is named. In the
// third, port 70000 does not fit 16 bits and is reported before the numeric user.
TEST(AccountFromArgs, FirstFailureInReadingOrder) {
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "command login_imap missing required key server"},
      {{{"server", "s"}, {"user", "u"}}, "command login_imap missing required key port"},
      {{{"server", "s"}, {"port", 70000}, {"user", 1}},
       "invalid args `port` for command `login_imap`: "},
      {{{"server", "s"}, {"port", 1}, {"user", "u"}, {"pass", "p"}, {"useSsl", "yes"}},
       "invalid args `useSsl` for command `login_imap`: "},
      {{{"server", "s"},
        {"port", 1},
        {"user", "u"},
        {"pass", "p"},
        {"useSsl", true},
        {"tenantId", 5},
        {"clientId", 6}},
       "invalid args `tenantId` for command `login_imap`: "},
  };
  for (const auto& c : cases) {
    auto r = account_from_args(CommandArgs("login_imap", c.args));
    ASSERT_FALSE(r.ok()) << c.args;
    // Only the prefix is compared, because an invalid-args message goes on after the colon with
    // detail that these cases do not pin.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.args;
  }
}

// The prefix is glued to the capitalised key, but the TLS flag is read as prefix + "Ssl"
// ("sourceSsl"), not prefix + "UseSsl". Both accounts come from one CommandArgs, and each read
// ignores the other prefix's keys.
TEST(AccountFromPrefixedArgs, SourceAndTarget) {
  json args = {{"sourceServer", "src"},     {"sourcePort", 143},  {"sourceUser", "su"},
               {"sourcePass", "sp"},        {"sourceSsl", false}, {"sourceRefreshToken", "rt"},
               {"targetServer", "dst"},     {"targetPort", 993},  {"targetUser", "tu"},
               {"targetPass", "tp"},        {"targetSsl", true},  {"targetClientId", "c"},
               {"targetClientSecret", "cs"}};
  CommandArgs a("run_migration", args);
  auto s = account_from_prefixed_args(a, "source");
  auto t = account_from_prefixed_args(a, "target");
  ASSERT_TRUE(s.ok() && t.ok());
  EXPECT_EQ(s->server, "src");
  EXPECT_EQ(s->refresh_token, "rt");
  EXPECT_FALSE(s->uses_xoauth2());  // a refresh token alone does not select XOAUTH2
  EXPECT_EQ(t->port, 993);
  EXPECT_TRUE(t->use_ssl);
  EXPECT_EQ(t->client_secret, "cs");
  EXPECT_TRUE(t->uses_xoauth2());

  // Here the error names the full prefixed key and the command it came from.
  json missing_ssl = {
      {"sourceServer", "s"}, {"sourcePort", 1}, {"sourceUser", "u"}, {"sourcePass", "p"}};
  EXPECT_EQ(account_from_prefixed_args(CommandArgs("run_export", missing_ssl), "source").error(),
            "command run_export missing required key sourceSsl");
}

// Each key falls back on its own, with no error: server, user and pass to "", port to 993, useSsl
// to true, and tokens to absent. Text where a number or bool is expected, and negative or
// fractional ports, also fall back. A port of 65536 + 143 = 65679 is expected to read as 143.
TEST(StoredAccount, FallbacksKeyByKey) {
  struct Case {
    const char* what;
    json config;
    std::string server, user, pass;
    uint16_t port;
    bool ssl;
    std::optional<std::string> tenant, refresh;
  };
  const Case cases[] = {
      {"complete",
       {{"server", "s"},
        {"port", 143},
        {"user", "u"},
        {"pass", "p"},
        {"useSsl", false},
        {"tenantId", "t"},
        {"refreshToken", "r"}},
       "s",
       "u",
       "p",
       143,
       false,
       "t",
       "r"},
      {"no port, no useSsl", {{"server", "s"}}, "s", "", "", 993, true, {}, {}},
      {"port as text, useSsl as text",
       {{"port", "143"}, {"useSsl", "false"}},
       "",
       "",
       "",
       993,
       true,
       {},
       {}},
      {"negative port", {{"port", -1}}, "", "", "", 993, true, {}, {}},
      {"port with a fraction", {{"port", 993.5}}, "", "", "", 993, true, {}, {}},
      {"port above 16 bits", {{"port", 65536 + 143}}, "", "", "", 143, true, {}, {}},
      {"user as a number", {{"user", 7}, {"pass", nullptr}}, "", "", "", 993, true, {}, {}},
      {"empty tokens count as given",
       {{"tenantId", ""}, {"refreshToken", ""}},
       "",
       "",
       "",
       993,
       true,
       "",
       ""},
      {"not an object", json::array({1, 2}), "", "", "", 993, true, {}, {}},
      {"null", nullptr, "", "", "", 993, true, {}, {}},
  };
  // Every field is checked for every case, and the case name is attached to each failure.
  for (const auto& c : cases) {
    AccountConfig a = account_from_stored(c.config);
    EXPECT_EQ(a.server, c.server) << c.what;
    EXPECT_EQ(a.user, c.user) << c.what;
    EXPECT_EQ(a.pass, c.pass) << c.what;
    EXPECT_EQ(a.port, c.port) << c.what;
    EXPECT_EQ(a.use_ssl, c.ssl) << c.what;
    EXPECT_EQ(a.tenant_id, c.tenant) << c.what;
    EXPECT_EQ(a.refresh_token, c.refresh) << c.what;
  }
}

}  // namespace
}  // namespace qo
