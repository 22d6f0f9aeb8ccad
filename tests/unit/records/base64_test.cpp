#include "records/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo::base64 {
namespace {

TEST(Base64, RoundTripsAndRefusesInvalidText) {
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\x00\x01\xff", 3)}) {
    EXPECT_EQ(decode(encode(s)), s) << s;
    EXPECT_EQ(decode_mime(encode(s)), s) << s;
  }
  EXPECT_EQ(encode("user=a\x01"
                   "auth=Bearer t\x01\x01"),
            "dXNlcj1hAWF1dGg9QmVhcmVyIHQBAQ==");
  for (std::string bad : {"abc", "ab=c", "a===", "ab c", "YQ==YQ==", "Y!==", "=AAA", "===="})
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(encode(raw), text);
    EXPECT_EQ(decode(text), raw);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg=="})
    EXPECT_FALSE(decode(bad).has_value()) << bad;
}

TEST(Base64, MimeBodiesMayBreakLinesAndDropPadding) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"aGVs\r\nbG8=\r\n", "hello"},
      {" aGVsbG8 ", "hello"},
      {"aGVsbG8", "hello"},  // padding left out
      {"aGVsbA", "hell"},
      {"", ""},
      {"aGVs*bG8=", {}},     // a character outside the alphabet
      {"aGVsbG8=aGVs", {}},  // data after the padding
      {"aGVsb", {}},         // a lone last character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_mime(c.text), c.bytes) << c.text;
    // The size alone, found without decoding, agrees in every case.
    std::optional<size_t> size;
    if (c.bytes) size = c.bytes->size();
    EXPECT_EQ(decoded_mime_size(c.text), size) << c.text;
    // Handed over in two pieces cut anywhere, the text gives the same answers.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      MimeDecoder decoder(true), counter(false);
      for (MimeDecoder* d : {&decoder, &counter}) {
        d->add(std::string_view(c.text).substr(0, cut));
        d->add(std::string_view(c.text).substr(cut));
      }
      EXPECT_EQ(counter.size(), size) << c.text << " cut at " << cut;
      EXPECT_EQ(decoder.finish(), c.bytes) << c.text << " cut at " << cut;
    }
  }
}

TEST(Base64, LeadingCharsStopAtTheFirstCharacterOutsideTheText) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"AZaz09+/==", 10},
      {"aGVs\"rest", 4},   // a JSON string's end
      {"aGVs\\u0041", 4},  // an escape
      {"ab-_cd", 2},       // the URL-safe alphabet is not this one
      {"ab\r\ncd", 2},     // nor are line breaks
      {"a=b=", 4},         // order is for decode to judge
      {"ab\xC3\xA9", 2},   // nor bytes above 0x7F
      {std::string("ab\0cd", 5), 2},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(leading_chars(text), count) << text;
}

}  // namespace
}  // namespace qo::base64
