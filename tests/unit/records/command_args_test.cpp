// Command arguments: each kind read by key, each failure worded as the command's error text.
#include "records/command_args.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

using nlohmann::json;

// Each reader returns a result that is dereferenced here. optional_text tells three cases apart:
// an empty string stays a present text, while null and an absent key both read as nullopt.
TEST(CommandArgs, ReadsEachKind) {
  const CommandArgs args("login_imap", json::parse(R"({
    "server": "imap.example.org", "port": 993, "useSsl": true, "tenantId": "",
    "clientId": null, "folders": ["INBOX", "Sent"], "limit": 4294967295
  })"));
  EXPECT_EQ(*args.text("server"), "imap.example.org");
  EXPECT_EQ(*args.u16("port"), 993);
  EXPECT_TRUE(*args.flag("useSsl"));
  EXPECT_EQ(*args.optional_text("tenantId"), std::optional<std::string>(""));
  EXPECT_EQ(*args.optional_text("clientId"), std::nullopt);
  EXPECT_EQ(*args.optional_text("refreshToken"), std::nullopt);
  EXPECT_EQ(*args.text_list("folders"), (std::vector<std::string>{"INBOX", "Sent"}));
  // 4294967295 is the largest u32, so it must pass, while 4294967296 in FailureTexts is refused.
  EXPECT_EQ(*args.u32("limit"), 4294967295u);
  // value hands back the raw JSON under the key inside a result whose content is itself
  // dereferenced, hence the two stars.
  EXPECT_EQ(**args.value("port"), json(993));
}

// A key that is absent gets the short "missing required key" text. A key that is present but holds
// the wrong kind or range gets the long form, naming the key, the command, the value found and the
// kind expected. A null counts as present, so text("server") is a type failure and not a missing
// key.
TEST(CommandArgs, FailureTexts) {
  const CommandArgs args("login_imap", json::parse(R"({
    "server": null, "port": 65536, "neg": -1, "float": 3.0, "useSsl": "yes",
    "folders": ["INBOX", 5], "user": 12, "opt": false, "big": 4294967296
  })"));
  struct Case {
    Result<std::string> got;
    std::string expected;
  };
  // Collapses any typed result into Result<std::string>, "ok" on success or the moved-out error,
  // so that results of different value types fit one array.
  auto text = [](auto r) -> Result<std::string> {
    if (r) return std::string("ok");
    return std::move(r).take_error();
  };
  const std::string pre = "invalid args ";
  const Case cases[] = {
      {text(args.text("pass")), "command login_imap missing required key pass"},
      {text(args.u16("missing")), "command login_imap missing required key missing"},
      {text(args.text("server")),
       "invalid args `server` for command `login_imap`: invalid type: null, expected a string"},
      {text(args.text("user")),
       "invalid args `user` for command `login_imap`: invalid type: integer `12`, expected a "
       "string"},
      {text(args.u16("port")),
       "invalid args `port` for command `login_imap`: invalid value: integer `65536`, expected "
       "u16"},
      {text(args.u32("neg")),
       "invalid args `neg` for command `login_imap`: invalid value: integer `-1`, expected u32"},
      {text(args.u32("big")),
       "invalid args `big` for command `login_imap`: invalid value: integer `4294967296`, "
       "expected u32"},
      {text(args.u32("float")),
       "invalid args `float` for command `login_imap`: invalid type: floating point `3.0`, "
       "expected u32"},
      {text(args.flag("useSsl")),
       "invalid args `useSsl` for command `login_imap`: invalid type: string \"yes\", expected "
       "a boolean"},
      {text(args.text_list("folders")),
       "invalid args `folders` for command `login_imap`: invalid type: integer `5`, expected a "
       "string"},
      {text(args.text_list("server")),
       "invalid args `server` for command `login_imap`: invalid type: null, expected a "
       "sequence"},
      {text(args.optional_text("opt")),
       "invalid args `opt` for command `login_imap`: invalid type: boolean `false`, expected a "
       "string"},
  };
  // Every case is expected to fail. A success would compare "ok" against the expected text and
  // show up as a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got ? *c.got : c.got.error(), c.expected);
}

// A null, an array and a string all behave as an object with no keys. Required readers report the
// key missing, and optional_text gives nullopt rather than a type error.
TEST(CommandArgs, NonObjectArgumentsHaveNoKeys) {
  for (const json& raw : {json(nullptr), json::array({1}), json("x")}) {
    const CommandArgs args("fetch_emails", raw);
    EXPECT_EQ(args.text("folderId").error(), "command fetch_emails missing required key folderId");
    EXPECT_EQ(*args.optional_text("folderId"), std::nullopt);
  }
}

}  // namespace
}  // namespace qo
