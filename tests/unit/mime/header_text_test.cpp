// Long header values are decoded in pieces; whatever the piece size, the text must be what GMime
// gives for the whole value at once, and a huge value must come out whole.
#include <glib.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fragment_strings.h"
#include "mime/mime_message.h"
#include "records/base64.h"
#include "records/utf8.h"

namespace qo {
namespace {

// GMime's decoding of the whole value in one call: what decode_header_text gave before it read
// long values in pieces.
std::string decoded_whole(std::string_view raw) {
  // Split base64 words are joined first. NUL, CR and LF then become spaces, so c_str() cannot end
  // the text early at a NUL.
  std::string text = join_split_base64_words(raw);
  for (char& c : text)
    if (c == '\0' || c == '\r' || c == '\n') c = ' ';
  char* decoded = g_mime_utils_header_decode_text(nullptr, text.c_str());
  // A null result from GMime counts as empty text, and either way the result passes through
  // utf8::repaired.
  std::string out = utf8::repaired(decoded ? decoded : "");
  // The decoded string is allocated by GLib, so it is released with g_free.
  g_free(decoded);
  return out;
}

// A one-byte piece cuts the value at every position, and the largest size is kHeaderPieceBytes
// from mime_message.h.
constexpr size_t kPieceSizes[] = {1, 7, 64, kHeaderPieceBytes};

// Values cover words glued to text, blanks inside a word, and charsets with blanks or a language
// suffix. They also cover unknown charsets and encodings, broken and unclosed words, stray marks,
// invalid raw bytes, an encoded NUL, and empty or blank input.
TEST(HeaderTextPieces, OrdinaryAndOddValuesDecodeAsTheWhole) {
  decode_header_text("");  // GMime set up before the reference below calls it
  const char* const values[] = {
      "plain ascii words",
      "=?UTF-8?B?SGVsbG8gV8O2cmxk?=",
      "=?ISO-8859-1?Q?caf=E9?= =?ISO-8859-1?Q?_au_lait?=",
      "=?utf-8?q?Gr=C3=BC=C3=9Fe?= from here",
      "raw latin1 caf\xE9 and utf-8 \xD0\xB6\xD0\xB6 words",
      "=?UTF-8?B?SGk=?= =?UTF-8?B?SGk=?= then text =?UTF-8?B?SGk=?=",
      "=?utf-8?B?ww==?=\t=?UTF-8?B?qQ==?= x =?utf-8?B?ww==?= =?UTF-8?B?qQ==?=",
      "=?UTF-8?B?SGk=?= =?ISO-8859-1?B?6Q==?= =?ISO-8859-1?Q?=E9?= tail",
      "  leading and trailing blanks  ",
      "=?utf-8?q?a?=  b  =?utf-8?q?c?=  ",
      "glued=?utf-8?q?bar?=words=?utf-8?q?baz?=end",
      "=?utf-8?q?hello world?= spaces inside a word",
      "a =?abc def ?Q?x?= y charset with blanks",
      "a =?abc def with no mark after it",
      "x =?abc?Z?y?= z unknown encoding",
      "broken =?UTF-8?B?R3LD =?UTF-8?B?R3LD words =?UTF-8?B?R3LD",
      "broken =?UTF-8?B?R3LD =?UTF-8?B?R3LD then =?utf-8?q?closed?= at last",
      "=?=?=?=? ?=?= ?? == =? ?= =",
      "ends in a mark =?abc?",
      "ends in =?abc?=?x a mark and a word",
      "=?utf-8?q?\?= empty =?\?q?a?= no charset =?utf-8*de?q?a?= language",
      "=?x-unknown?B?/w==?= =?windows-1252?Q?=80?= =?utf-8?q?bad=FF=FE?= x",
      "an encoded NUL =?UTF-8?B?AA==?= ends the text here",
      "\xFF\xFE\x80 raw bytes \xE9t\xE9",
      "",
      "   ",
  };
  // Each value is cut at every size in kPieceSizes, and all mismatches are reported together.
  for (const char* v : values)
    EXPECT_TRUE(reads_as_whole(v, kPieceSizes, decoded_whole, decode_header_text_in_pieces));
}

// Values strung together from the fragments the decoder's rules turn on: every cut the pieces
// make must leave the text as the whole value's.
TEST(HeaderTextPieces, MixedFragmentsDecodeAsTheWhole) {
  decode_header_text("");
  const char* const fragments[] = {"=?",
                                   "?=",
                                   "?",
                                   "=",
                                   " ",
                                   "  ",
                                   "\t",
                                   "\r\n ",
                                   "a",
                                   "bc",
                                   "=?UTF-8?B?",
                                   "=?utf-8?q?",
                                   "=?ISO-8859-1?Q?",
                                   "?Q?",
                                   "?B?",
                                   "?b?",
                                   "R3LD",
                                   "vMOfZSA=",
                                   "SGk=",
                                   "=E9",
                                   "=C3=A9",
                                   "_",
                                   "\xE9",
                                   "\xD0\xB6",
                                   "=?UTF-8?B?R3LDvMOfZSA=?=",
                                   "=?ISO-8859-1?Q?caf=E9?=",
                                   "=?utf-8?B?ww==?=",
                                   "=?UTF-8?B?qQ==?=",
                                   "=?windows-1252?Q?=80?=",
                                   "=?x-unknown?B?/w==?=",
                                   "=?abc def",
                                   "Q",
                                   "==",
                                   "??",
                                   "=?=?",
                                   "?=?",
                                   "=?utf-8*de?q?a?=",
                                   "=??q?a?=",
                                   "\x80",
                                   "=?UTF-8?B?AA==?="};
  constexpr size_t kFragmentPieceSizes[] = {1, 13};
  // The values are built here with up to 29 fragments over 1000 rounds. The fixed seed makes each
  // run try the same values.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<size_t> pick(0, std::size(fragments) - 1);
  for (int round = 0; round < 1000; ++round) {
    std::string v;
    for (size_t n = random() % 30; n > 0; --n) v += fragments[pick(random)];
    ASSERT_TRUE(
        reads_as_whole(v, kFragmentPieceSizes, decoded_whole, decode_header_text_in_pieces));
  }
}

// Values of about 1.2 MB, of the shapes a hostile or broken message holds, come out whole.
TEST(HeaderTextPieces, HugeValuesComeOutWhole) {
  // Four shapes reach about 1.2 MB: alternating base64 UTF-8 and Q-encoded ISO-8859-1 words, one
  // long base64 word, base64 words that never close, and plain words.
  constexpr size_t kBytes = 1'200'000;
  std::string words, text;
  for (int n = 0; words.size() < kBytes; ++n) {
    const std::string piece = "Teil " + std::to_string(n) +
                              " Gr\xC3\xBC\xC3\x9F"
                              "e ";
    // Odd n gives a base64 word and even n a Q word, while the expected text takes the same piece
    // for each. Both kinds must therefore decode to the same UTF-8, and the single spaces between
    // adjacent encoded words must be dropped.
    words += n % 2 ? " =?UTF-8?B?" + base64::encode(piece) + "?="
                   : " =?ISO-8859-1?Q?Teil_" + std::to_string(n) + "_Gr=FC=DFe_?=";
    text += piece;
  }
  // Removes the space the first word brought, so the value starts with an encoded word.
  words.erase(0, 1);
  // kBytes / 2 repeats of a two-byte sequence give about 1.2 MB of text inside one encoded word.
  const std::string long_word_text = repeated_to("\xC3\xBC", kBytes / 2);
  const std::string broken = repeated_to("=?UTF-8?B?R3LD ", kBytes);
  const std::string plain = repeated_to("word ", kBytes);
  struct Case {
    const char* what;
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"encoded words of two charsets", words, text},
      {"one long encoded word",
       "=?UTF-8?B?" + base64::encode(long_word_text) + "?=", long_word_text},
      {"unclosed encoded words", broken, broken},
      {"plain words", plain, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = decode_header_text(c.raw);
    // Sizes are compared first for a readable failure. The == inside EXPECT_TRUE avoids printing
    // megabyte strings.
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
  }
}

}  // namespace
}  // namespace qo
