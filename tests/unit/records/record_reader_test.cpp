// The reading rules shared by every record, shown on FilterSettings (value and text readers),
// and the text reader's own rules (positions, depth, trailing text, syntax errors).
#include <gtest/gtest.h>

#include "record_fixtures.h"
#include "records/filter_settings.h"
#include "records/json_reader.h"
#include "records/sync_history_records.h"

namespace qo {
namespace {

using nlohmann::json;
using test::full_filters;
using test::required_filters;

// Turns the value reader's result into one string, "ok" or the error text, so the cases can
// compare plain strings.
std::string value_error(const json& v) {
  auto r = filter_settings_from_value(v);
  return r ? "ok" : r.error();
}

// Parses first, reads the record from the document root, and only then checks for trailing text. A
// record failure is therefore reported ahead of trailing characters.
std::string text_error(std::string_view text) {
  const JsonDocument doc = JsonDocument::parse(text);
  auto r = filter_settings_from_json(doc.root(), doc);
  if (!r) return r.error();
  if (auto s = doc.check_trailing(); !s) return s.error();
  return "ok";
}

// base is taken by value, so each case edits its own copy of the fixture.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

json without(json base, std::initializer_list<const char*> keys) {
  for (const char* k : keys) base.erase(k);
  return base;
}

// "invalid type" means the wrong JSON kind and "invalid value" means the right kind out of range
// (-1 for u64). For u64 every floating-point number is refused, even whole ones like 1024.0 or
// 1e9. A missing field is named in declared order, and any type failure beats a missing key. Keys
// match case-sensitively. Between two type failures, the key that sorts first wins, so
// deltaMigration is reported before searchTo.
TEST(RecordReader, ValueReaderFailures) {
  struct Case {
    const char* what;
    json value;
    std::string error;
  };
  const Case cases[] = {
      {"null record", nullptr, "invalid type: null, expected struct FilterSettings"},
      {"string record", "x", "invalid type: string \"x\", expected struct FilterSettings"},
      {"number record", 5, "invalid type: integer `5`, expected struct FilterSettings"},
      {"flag as string", with(full_filters(), "removeDuplicates", "true"),
       "invalid type: string \"true\", expected a boolean"},
      {"flag as number", with(full_filters(), "removeDuplicates", 1),
       "invalid type: integer `1`, expected a boolean"},
      {"required text null", with(full_filters(), "searchFrom", nullptr),
       "invalid type: null, expected a string"},
      {"optional text as map", with(full_filters(), "dateFrom", json::object()),
       "invalid type: map, expected a string"},
      {"u64 fraction", with(full_filters(), "splitSizeBytes", 314572.8),
       "invalid type: floating point `314572.8`, expected u64"},
      {"u64 whole float", with(full_filters(), "splitSizeBytes", 1024.0),
       "invalid type: floating point `1024.0`, expected u64"},
      {"u64 exponent", with(full_filters(), "splitSizeBytes", json::parse("1e9")),
       "invalid type: floating point `1e9`, expected u64"},
      {"u64 negative", with(full_filters(), "splitSizeBytes", -1),
       "invalid value: integer `-1`, expected u64"},
      {"u64 as list", with(full_filters(), "splitSizeBytes", json::array()),
       "invalid type: sequence, expected u64"},
      {"first missing in declared order",
       without(full_filters(), {"deltaMigration", "removeDuplicates"}),
       "missing field `removeDuplicates`"},
      {"type failure wins over missing key",
       with(without(full_filters(), {"removeDuplicates"}), "searchTo", false),
       "invalid type: boolean `false`, expected a string"},
      {"case differs: unknown, then missing",
       with(without(full_filters(), {"removeDuplicates"}), "RemoveDuplicates", true),
       "missing field `removeDuplicates`"},
      {"first failure in ascending key order",
       with(with(full_filters(), "searchTo", 1), "deltaMigration", "no"),
       "invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.value), c.error) << c.what;
}

TEST(RecordReader, AcceptedForms) {
  // The full fixture must read; the checks that follow pin one flag, the u64 and one optional
  // text.
  const FilterSettings full = *filter_settings_from_value(full_filters());
  EXPECT_TRUE(full.remove_duplicates);
  EXPECT_EQ(full.split_size_bytes, 524288000u);
  EXPECT_EQ(full.target_path, "/tmp/out");

  // Unknown keys with any values are skipped.
  json extra = full_filters();
  extra["unknown"] = json::parse(R"({"deep":[1,{"x":null}]})");
  extra["other"] = json::array({1, 2});
  EXPECT_EQ(*filter_settings_from_value(extra), full);

  // Optional keys: missing or null read as absent; an empty string stays a text.
  auto minimal = filter_settings_from_value(required_filters());
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->date_from || minimal->date_to || minimal->source_user ||
               minimal->target_user || minimal->target_path);
  EXPECT_FALSE(filter_settings_from_value(with(full_filters(), "dateFrom", nullptr))->date_from);
  EXPECT_EQ(filter_settings_from_value(with(full_filters(), "dateFrom", ""))->date_from, "");

  // Integer edges.
  for (uint64_t n : {uint64_t{0}, uint64_t{18446744073709551615u}}) {
    // Both ends of the u64 range, 0 and 2^64-1, read back unchanged.
    EXPECT_EQ(
        filter_settings_from_value(with(full_filters(), "splitSizeBytes", n))->split_size_bytes, n);
  }

  // The array form: every value in declared order.
  json array = json::array();
  // The array form needs all 18 values in declared order, optional ones included, with no keys at
  // all.
  for (const char* k :
       {"removeDuplicates", "excludeAttachments", "excludeEmptyFolders", "namingConvention",
        "isDateFilterEnabled", "dateFrom", "dateTo", "searchFrom", "searchTo", "searchSubject",
        "combineIntoSingleFile", "splitPstMbox", "splitSizeBytes", "maintainFolderTree",
        "deltaMigration", "sourceUser", "targetUser", "targetPath"}) {
    array.push_back(full_filters()[k]);
  }
  EXPECT_EQ(*filter_settings_from_value(array), full);
  // The text reader accepts the same array form, checked here through the dumped text.
  EXPECT_EQ(text_error(array.dump()), "ok");
  json short_array = array;
  short_array.erase(short_array.size() - 1);
  // The length must match exactly: one short or one long is refused, with the count found and the
  // 18 expected both stated.
  EXPECT_EQ(value_error(short_array),
            "invalid length 17, expected struct FilterSettings with 18 elements");
  json long_array = array;
  long_array.push_back(1);
  EXPECT_EQ(value_error(long_array),
            "invalid length 19, expected struct FilterSettings with 18 elements");
  json bad_element = array;
  bad_element[0] = "yes";
  bad_element.erase(bad_element.size() - 1);  // a type failure wins over the short length
  EXPECT_EQ(value_error(bad_element), "invalid type: string \"yes\", expected a boolean");
}

// The text reader reads members in document order and reports where a failure was found.
TEST(RecordReader, TextReaderFailuresCarryPositions) {
  std::string body = full_filters().dump();  // one line, keys in ascending order
  body.pop_back();                           // drop the closing brace
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // Positions point at the last character of the offending token. For the repeated dateTo that is
  // its closing quote at column 9; for the 5 it is column 14. A missing key is reported at the
  // closing brace. Trailing text is reported at its first non-blank character, which is dump size
  // + 2 after one space. 18446744073709551616, one past u64's maximum, is read as floating point.
  const Case cases[] = {
      {"repeated key, first null", "{\"dateTo\": null,\n \"dateTo\": \"x\"}",
       "duplicate field `dateTo` at line 2 column 9"},
      {"repeated key wins over later type failure",
       body + ",\n\"searchTo\": \"a\", \"removeDuplicates\": 3}",
       "duplicate field `searchTo` at line 2 column 10"},
      {"type failure in text order", "{\"searchTo\": 5, \"removeDuplicates\": \"x\"}",
       "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"missing key at the closing brace", "{\n  \"searchTo\": \"\"\n}",
       "missing field `removeDuplicates` at line 3 column 1"},
      {"trailing value", full_filters().dump() + " {}",
       "trailing characters at line 1 column " + std::to_string(full_filters().dump().size() + 2)},
      {"trailing after newline", full_filters().dump() + "\n\t x",
       "trailing characters at line 2 column 3"},
      {"u32-like edge in text", "{\"splitSizeBytes\": 18446744073709551616}",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 39"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.what;
  // Trailing spaces, CR, LF and tabs after pretty-printed text are accepted; only non-blank
  // trailing text fails.
  EXPECT_EQ(text_error(full_filters().dump(2) + " \r\n\t "), "ok");
}

// The missing key named is the first in declared order, whatever order the text gives the others;
// a repeated key that the record does not have is skipped like any unknown key.
TEST(RecordReader, TextReaderMissingKeyInDeclaredOrder) {
  // Inserting each member at position 1 reverses nlohmann's ascending iteration, so the text lists
  // keys in descending order.
  const json partial = without(full_filters(), {"removeDuplicates", "deltaMigration"});
  std::string text = "{";
  for (auto it = partial.items().begin(); it != partial.items().end(); ++it) {
    text.insert(1, json(it.key()).dump() + ": " + it.value().dump() + ", ");  // descending order
  }
  // "zz" is repeated but unknown, so it must not raise a duplicate-field error.
  text += "\"zz\": 1, \"zz\": 2}";
  const std::string error = text_error(text);
  // Only the part before " at line " is compared, since the position depends on the text's length.
  // removeDuplicates is named, not deltaMigration, which comes earlier in this text.
  EXPECT_EQ(error.substr(0, error.find(" at line ")), "missing field `removeDuplicates`");

  std::string full = full_filters().dump();
  // The repeated unknown key holds two different kinds of value and is still skipped.
  full.insert(1, "\"extra\": {}, \"extra\": [1], ");
  EXPECT_EQ(text_error(full), "ok");
}

// A syntax error is reported where a streaming reader would meet it: after failures earlier in
// the text, before failures later in it.
TEST(RecordReader, SyntaxErrorsInTextOrder) {
  // The integer at column 22 is a type failure met before the broken literal "tru", so it is
  // reported first.
  const std::string before = text_error("{\"removeDuplicates\": 1, \"x\": tru");
  EXPECT_EQ(before, "invalid type: integer `1`, expected a boolean at line 1 column 22");
  // Here the broken literal comes first, so the later type failure on searchTo never appears.
  const std::string after = text_error("{\"removeDuplicates\": tru, \"searchTo\": 1}");
  EXPECT_NE(after.find("at line 1 column"), std::string::npos) << after;
  EXPECT_EQ(after.find("invalid type"), std::string::npos) << after;
  // Empty, blank-only, truncated and malformed texts all fail, each with a position.
  for (std::string_view text : {"", "   ", "{", "{\"a\"", "{\"a\":", "[true,", "{\"a\" 1}"}) {
    const std::string e = text_error(text);
    EXPECT_NE(e, "ok") << text;
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
  }
}

// Syntax errors are told in our words with their place; the parser's own message (which quotes
// the bytes it read last, a token perhaps) never shows.
TEST(RecordReader, SyntaxErrorsInOurOwnWords) {
  // The column is that of the first byte that cannot continue: the ',' after "tru", the 'q' after
  // a backslash, the raw control byte. At end of input the column is one past the last character:
  // 1 for the empty text, 2 for "{".
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"removeDuplicates\": tru, \"searchTo\": 1}", "invalid JSON at line 1 column 25"},
      {"{\"searchTo\": \"s3cret\\q\"}", "invalid JSON at line 1 column 22"},
      {"{\"searchTo\": \"a\x01\"}", "invalid JSON at line 1 column 16"},
      {"{\n\"a\" 1}", "invalid JSON at line 2 column 5"},
      {"", "unexpected end of input at line 1 column 1"},
      {"{", "unexpected end of input at line 1 column 2"},
      {"{\"searchTo\": \"s3cret", "unexpected end of input at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.error) << c.text;
}

// json_too_deep_at scans the raw text and returns the zero-based offset of the bracket that opens
// a 128th level, or nullopt. nest(128) gives 127. In the last case the string "\\" closes after
// its escaped backslash, so 1 + 127 levels are open and the 127th '[' of nest sits at 5 + 126 =
// 131. Depth counts only levels still open, which is why two nest(100) in sequence pass.
TEST(JsonDepth, ScanCountsOnlyBracketsOutsideStrings) {
  const auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* what;
    std::string text;
    std::optional<size_t> at;
  } cases[] = {
      {"127 levels", nest(127), std::nullopt},
      {"128 levels", nest(128), 127},
      {"100 000 levels", nest(100000), 127},
      {"objects count too", std::string(64, '[') + std::string(64, '{') + "}", 127},
      {"closed levels free their place", nest(100) + nest(100), std::nullopt},
      {"brackets inside a string", "[\"" + std::string(200, '[') + "\"]", std::nullopt},
      {"an escaped quote keeps the string open", "\"\\\"" + std::string(200, '{') + "\"",
       std::nullopt},
      {"an escaped backslash ends it", "[\"\\\\\"" + nest(127), 131},
  };
  for (const auto& c : cases) EXPECT_EQ(json_too_deep_at(c.text), c.at) << c.what;
}

// parse_json_value applies the same depth limit, reporting a one-based column: offset 127 becomes
// column 128. Trailing text is a syntax error here, at the 'x' in column 4.
TEST(JsonValue, ParsesOutsideTextOrSaysWhyNot) {
  struct Case {
    std::string text;
    std::string error;  // "" = parsed
  } cases[] = {
      {R"({"a":[1,-2,1.5,"x",null,true],"a":2})", ""},
      {std::string(127, '[') + std::string(127, ']'), ""},
      {std::string(100000, '[') + std::string(100000, ']'),
       "recursion limit exceeded at line 1 column 128"},
      {"{\n \"access_token\": s3cret}", "invalid JSON at line 2 column 18"},
      {"{} x", "invalid JSON at line 1 column 4"},
      {"[1,", "unexpected end of input at line 1 column 4"},
      {"", "unexpected end of input at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_value(c.text);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.text.substr(0, 40);
  }
  // A repeated key in a free value keeps its later value instead of failing.
  EXPECT_EQ(*parse_json_value(R"({"a":1,"a":2})"), json::parse(R"({"a":2})"));
}

// Texts of services that keep UTF-16 may hold a surrogate without its other half (a subject cut
// between the two): that one character reads as U+FFFD instead of failing the whole reply.
TEST(JsonValue, LoneSurrogatesReadAsReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string grinning = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    json value;
  } cases[] = {
      {R"(["a\ud800b"])", {"a" + replacement + "b"}},
      {R"(["\uDC00", "\ud800\u0041"])", {replacement, replacement + "A"}},
      {R"(["\ud83d\ude00", "\ud83d\ud83d\ude00", "\ude00\ud83d"])",
       {grinning, replacement + grinning, replacement + replacement}},
      {R"({"\udbff":"\\ud800"})", {{replacement, "\\ud800"}}},  // an escaped backslash
  };
  for (const auto& c : cases) {
    auto r = parse_json_value(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  auto cut = parse_json_value(R"(["\ud800", x])");
  ASSERT_FALSE(cut.ok());
  // Replacing surrogates does not hide a real syntax error: the bare x at column 12 still fails.
  EXPECT_EQ(cut.error(), "invalid JSON at line 1 column 12");
}

TEST(RecordReader, DepthLimitOf127Levels) {
  // The record object is level 1 and the arrays under "unknown" add levels-1 more, so nested(n) is
  // n levels deep.
  auto nested = [](int levels) {
    return "{\"unknown\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels (the record itself is the first) are read; the unknown key is skipped.
  std::string ok = nested(127);
  // Inserting the fixture's members before the closing brace completes the record, so only the
  // depth is being tested.
  ok.insert(ok.size() - 1, "," + full_filters().dump().substr(1, full_filters().dump().size() - 2));
  EXPECT_EQ(text_error(ok), "ok");
  const std::string deep = nested(128);
  // `{"unknown":` is 11 characters, so the 127th '[', which opens level 128, sits at column 11 +
  // 127 = 138.
  EXPECT_EQ(text_error(deep), "recursion limit exceeded at line 1 column 138");

  // Value readers refuse such depth too instead of recursing without bound.
  json v = json::array();
  // 200 nested arrays are built directly as a value, so the value reader needs its own limit. Its
  // message carries no position.
  for (int i = 0; i < 200; ++i) v = json::array({v});
  EXPECT_EQ(value_error(with(full_filters(), "unknown", v)), "recursion limit exceeded");
}

// Maps (not records) take any key and keep the later value of a repeated key.
TEST(RecordReader, MapsKeepTheLaterValue) {
  // history is a map. The repeated "k" keeps the second object, and within it the repeated "Sent"
  // keeps the entry with last_uid 3. The empty string is an accepted map key.
  const auto state = parse_migration_state(R"({"history": {
    "k": {"INBOX": {"last_sync_date": "2024-01-01T00:00:00Z", "last_uid": 1}},
    "k": {"Sent": {"last_sync_date": "2024-01-02T00:00:00Z", "last_uid": null},
          "Sent": {"last_sync_date": "2024-01-03T00:00:00Z", "last_uid": 3}},
    "": {}
  }})");
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->history.size(), 2u);
  const auto& k = state->history.at("k");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k.at("Sent").last_uid, 3u);
  EXPECT_TRUE(state->history.at("").empty());
}

}  // namespace
}  // namespace qo
