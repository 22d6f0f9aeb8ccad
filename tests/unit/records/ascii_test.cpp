#include "records/ascii.h"

#include <gtest/gtest.h>

namespace qo::ascii {
namespace {

// Only A-Z and a-z change case: the bytes of a UTF-8 letter and the neighbours of the letter ranges
// ('@', '[', '`', '{') stay as they are and never match a letter.
TEST(Ascii, CaseFoldsLettersOnly) {
  EXPECT_EQ(lower("Content-TYPE: Ü @[`{"), "content-type: Ü @[`{");
  EXPECT_EQ(upper("uid fetch é"), "UID FETCH é");
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Message-ID", "message-id", true},
      {"NIL", "nil", true},
      {"", "", true},
      {"UID", "UIDS", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x9c", "\xc3\xbc", false},  // Ü and ü: not ASCII, not folded
  };
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.same) << c.a << " " << c.b;
  EXPECT_TRUE(istarts_with("CID:part1", "cid:"));
  EXPECT_TRUE(istarts_with("Attachment; filename=a", "attachment"));
  EXPECT_FALSE(istarts_with("cid", "cid:"));
  EXPECT_FALSE(istarts_with("cid\x1a", "cid:"));
}

// Only the characters of the set go, and only at either end.
TEST(Ascii, TrimTakesTheSetOffBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", kWhiteSpace, ""},
      {" \t\n\v\f\r", kWhiteSpace, ""},
      {"\r\n value  with  blanks \t", kWhiteSpace, "value  with  blanks"},
      {"\xC2\xA0x\xC2\xA0", kWhiteSpace, "\xC2\xA0x\xC2\xA0"},  // U+00A0 is no ASCII blank
      {std::string_view("\0x\0", 3), kWhiteSpace, std::string_view("\0x\0", 3)},
      {"\r a \r", " \t", "\r a \r"},  // a narrower set keeps the others
      {" \t a b \t ", " \t", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << c.text;
}

}  // namespace
}  // namespace qo::ascii
