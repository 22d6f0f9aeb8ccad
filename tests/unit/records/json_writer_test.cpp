// The writer's two forms, byte for byte.
#include "records/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace qo {
namespace {

// Both helpers go through json_to_text, so each test checks one entry point in both styles.
std::string compact(const nlohmann::json& v) { return json_to_text(v, JsonStyle::Compact); }
std::string pretty(const nlohmann::json& v) { return json_to_text(v, JsonStyle::Pretty); }

TEST(JsonWriterStrings, EscapesOnlyWhatMustBeEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {std::string("one\x01two", 7), R"("one\u0001two")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},
      {"a/b", R"("a/b")"},
      {"Zoë – 日本", "\"Zoë – 日本\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // out starts empty because append_json_string appends to whatever it is given.
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriterNumbers, IntegersAndShortestDoubles) {
  struct Case {
    nlohmann::json in;
    std::string out;
  };
  const Case cases[] = {
      {0, "0"},
      {-17, "-17"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {3.0, "3.0"},
      {-0.25, "-0.25"},
      {1e100, "1e100"},
      {1e9, "1e9"},
      {1e-7, "1e-7"},
      {100000.0, "1e5"},
      {1000.0, "1000.0"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.in), c.out);
  // Every finite double reads back as itself.
  for (double d : {0.1, 1.0 / 3.0, 123456.789e-200, 2.5e300, -7.0}) {
    // Reparsing with nlohmann's parser checks that the shortest form still names the same double,
    // e.g. 1.0/3.0 or a value near 1e-195.
    EXPECT_EQ(nlohmann::json::parse(format_json_double(d)).get<double>(), d);
  }
}

// The free-form path writes object keys sorted by raw bytes, nested objects included. 'Z' (0x5A)
// comes before the lowercase letters, and "éa" (lead byte 0xC3) comes last.
TEST(JsonWriterFreeForm, ObjectKeysInAscendingByteOrder) {
  nlohmann::json v = nlohmann::json::parse(
      R"({"useSsl":true,"user":"u","server":"s","port":993,"pass":"p","Zed":1,"éa":2,"a":[3,{"z":1,"b":null}]})");
  EXPECT_EQ(compact(v), R"({"Zed":1,"a":[3,{"b":null,"z":1}],"pass":"p","port":993,"server":"s",)"
                        R"("useSsl":true,"user":"u","éa":2})");
}

// The pretty form indents by two spaces per level, writes ": " after each key and puts one element
// per line. Empty objects and arrays stay "{}" and "[]" in both forms, and the compact form has no
// whitespace at all.
TEST(JsonWriterForms, CompactAndPrettyByteExact) {
  struct Case {
    std::string json;
    std::string compact;
    std::string pretty;
  };
  const Case cases[] = {
      {"{}", "{}", "{}"},
      {"[]", "[]", "[]"},
      {"null", "null", "null"},
      {R"({"jobs":[]})", R"({"jobs":[]})", "{\n  \"jobs\": []\n}"},
      {R"({"a":{},"b":[1,2]})", R"({"a":{},"b":[1,2]})",
       "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {R"([{"x":1},[],{}])", R"([{"x":1},[],{}])", "[\n  {\n    \"x\": 1\n  },\n  [],\n  {}\n]"},
      {R"({"jobs":[{"id":"a","n":[true,false]}]})", R"({"jobs":[{"id":"a","n":[true,false]}]})",
       "{\n  \"jobs\": [\n    {\n      \"id\": \"a\",\n      \"n\": [\n        true,\n"
       "        false\n      ]\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    const auto v = nlohmann::json::parse(c.json);
    EXPECT_EQ(compact(v), c.compact);
    EXPECT_EQ(pretty(v), c.pretty);
  }
}

// JsonWriter, unlike the free-form path, writes keys in call order, so zeta comes before alpha.
// optional_string(nullopt) writes null and string_list writes an array of strings.
TEST(JsonWriterForms, RecordKeysKeepTheOrderTheyAreWritten) {
  for (auto style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    JsonWriter w(style);
    w.begin_object();
    w.key("zeta").unsigned_int(1);
    w.key("alpha").optional_string(std::nullopt);
    w.key("mid").optional_u32(7u);
    w.key("list").string_list({"x", "y"});
    w.end_object();
    const std::string expected = style == JsonStyle::Compact
                                     ? R"({"zeta":1,"alpha":null,"mid":7,"list":["x","y"]})"
                                     : "{\n  \"zeta\": 1,\n  \"alpha\": null,\n  \"mid\": 7,\n"
                                       "  \"list\": [\n    \"x\",\n    \"y\"\n  ]\n}";
    EXPECT_EQ(w.text(), expected);
    // depth counts the containers still open, so zero after end_object means each begin has been
    // closed.
    EXPECT_EQ(w.depth(), 0u);
  }
}

}  // namespace
}  // namespace qo
