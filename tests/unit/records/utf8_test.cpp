// Well-formed UTF-8 and its repair, byte for byte.
#include "records/utf8.h"

#include <gtest/gtest.h>

#include "records/json_writer.h"

namespace qo {
namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, WellFormedTextIsKeptWhole) {
  const std::string cases[] = {
      "",
      "plain ASCII",
      std::string("nul\0inside", 10),
      "Zo\xC3\xAB \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC",  // Zoë – 日本
      "\xC2\x80",                                          // U+0080
      "\xDF\xBF\xE0\xA0\x80",                              // U+07FF, U+0800
      "\xED\x9F\xBF\xEE\x80\x80",                          // U+D7FF, U+E000: around the surrogates
      "\xEF\xBF\xBF\xF0\x90\x80\x80",                      // U+FFFF, U+10000
      "\xF4\x8F\xBF\xBF",                                  // U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(utf8::is_valid(c)) << c;
    EXPECT_EQ(utf8::repaired(c), c);
  }
}

TEST(Utf8, EachIllFormedSubpartBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"caf\xE9", "caf" + kR},                        // Latin-1 é
      {"\xE9t\xE9", kR + "t" + kR},                   // two of them around a letter
      {"\x80\xBF", kR + kR},                          // lone continuation bytes
      {"\xC0\xAF", kR + kR},                          // overlong '/', C0 never starts one
      {"\xC1\xBF", kR + kR},                          // C1 likewise
      {"\xE0\x80\xAF", kR + kR + kR},                 // overlong three-byte form
      {"\xED\xA0\x80", kR + kR + kR},                 // a surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},        // past U+10FFFF
      {"\xF5\x80", kR + kR},                          // F5 never starts one
      {"\xFF", kR},                                   //
      {"a\xE2\x82", "a" + kR},                        // cut short at the end: one
      {"\xE2\x82z", kR + "z"},                        // cut short before ASCII: one
      {"\xF0\x9F\x98", kR},                           // four-byte form cut short
      {"\xE2\x82\xE2\x82\xAC", kR + "\xE2\x82\xAC"},  // cut short, then a whole euro sign
      {"ok \xC3\xA9 \xE9", "ok \xC3\xA9 " + kR},      // valid é kept, Latin-1 é replaced
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(utf8::is_valid(c.in)) << c.in;
    EXPECT_EQ(utf8::repaired(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8::is_valid(c.out));
    std::string in_place = c.in;
    utf8::repair(in_place);
    EXPECT_EQ(in_place, c.out);
    // The JSON writer gives the same repair inside its quotes.
    std::string json;
    append_json_string(json, c.in);
    EXPECT_EQ(json, "\"" + c.out + "\"");
  }
}

// Each length of sequence at both of its ends: the bytes written for a code point, and the code
// point read back from them.
TEST(Utf8, CodePointsAndTheirBytes) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string out = "x";
    utf8::append(out, cp);
    EXPECT_EQ(out, "x" + bytes);
    const utf8::Sequence read = utf8::sequence_at(bytes, 0);
    ASSERT_TRUE(read.valid && read.length == bytes.size());
    EXPECT_EQ(static_cast<uint32_t>(utf8::code_point(bytes)), static_cast<uint32_t>(cp));
  }
}

// A cut at a byte bound never ends inside a sequence; where the bytes are no UTF-8 the cut stays at
// the bound.
TEST(Utf8, PrefixEndsOnACharacterBoundary) {
  struct Case {
    std::string text;
    size_t max_bytes;
    std::string prefix;
  };
  const std::string euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},  // no longer than the bound: whole
      {"abc", 10, "abc"},
      {"abcdef", 4, "abcd"},
      {"a" + euro, 1, "a"},  // at a lead byte
      {"a" + euro, 2, "a"},  // inside a three-byte sequence
      {"a" + euro, 3, "a"},
      {"a" + euro + "b", 4, "a" + euro},  // just after it
      {smile + "b", 3, ""},               // inside a four-byte sequence at the start
      {"ab" + smile, 5, "ab"},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {"a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},  // more than three: cut where it is
      {"\x80\x80", 1, "\x80"},                            // no lead byte before it
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(utf8::prefix(cases[i].text, cases[i].max_bytes), cases[i].prefix);
  }
}

}  // namespace
}  // namespace qo
