// Modified UTF-7 mailbox names both ways, with the forms servers send and the malformed ones.
#include "records/mutf7.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

TEST(Mutf7, EncodesAndDecodesBackToTheSameText) {
  struct Case {
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"Restored \xC3\x9C", "Restored &ANw-"},  // Ü
      {"R&D", "R&-D"},
      {"&", "&-"},
      {"\xE5\x8F\xB0\xE5\x8C\x97", "&U,BTFw-"},  // 台北
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},                        // the RFC's example
      {"\xC3\xA4\xC3\xB6\xC3\xBC-\xC3\x84", "&AOQA9gD8--&AMQ-"},  // äöü-Ä
      {"\xF0\x9F\x93\xAC Mail", "&2D3c7A- Mail"},                 // 📬: a surrogate pair
      {"tab\there", "tab&AAk-here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mutf7::encode(c.text), c.wire) << c.text;
    EXPECT_EQ(mutf7::decode(c.wire), c.text) << c.wire;
    EXPECT_EQ(mutf7::needs_encoding(c.text), c.text != c.wire) << c.text;
  }
}

TEST(Mutf7, IllFormedUtf8IsEncodedAsTheReplacementCharacter) {
  EXPECT_EQ(mutf7::encode("caf\xE9"), "caf&,,0-");
}

TEST(Mutf7, MalformedNamesDecodeToNothing) {
  const char* cases[] = {
      "Restored &ANw",  // unterminated run
      "a&-b&",          // "&" at the end
      "&A.w-",          // '.' is not in the alphabet
      "&ANx-",          // left-over bits not zero
      "&AN-",           // 12 bits: less than one unit
      "&2D0-",          // a lone high surrogate
      "&3Ow-",          // a lone low surrogate
      "caf\xC3\xA9",    // 8-bit bytes on the wire
  };
  for (const char* c : cases) EXPECT_EQ(mutf7::decode(c), std::nullopt) << c;
}

}  // namespace
}  // namespace qo
