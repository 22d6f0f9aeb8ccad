// Parameter lists past a size have the values GMime would decode as encoded words decoded in
// pieces; whatever the size, the parameters must be what GMime gives for the whole list, and a
// huge value must come out whole.
#include "mime/header_params.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fragment_strings.h"

namespace qo {
namespace {

using Params = std::map<std::string, std::string>;

// A map holds one value per name, sorted, so the rendering follows name order whatever order the
// list had and cannot show duplicates. Which duplicate survives is up to header_params_in_pieces.
std::string shown(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) out += "[" + name + "=" + value + "]";
  return out;
}

// GMime reading the whole list in one call: what header_params gave before it read long lists
// in pieces (a list is never past this size).
std::string shown_whole(std::string_view raw) {
  // The largest size_t never cuts the list, so this reading is the reference the cut readings are
  // compared with.
  return shown(header_params_in_pieces(raw, std::numeric_limits<size_t>::max()));
}

std::string shown_in_pieces(std::string_view raw, size_t piece) {
  return shown(header_params_in_pieces(raw, piece));
}

// 0 is passed to header_params_in_pieces as it stands. The fragment test uses its own sizes.
constexpr size_t kPieceSizes[] = {0, 5, 64};

// Values cover plain and quoted parameters and encoded words in both. They include RFC 2231
// extended values, and continuations out of order or mixed with plain forms. They also have
// repeated names in differing case, comments around names and values, unclosed quotes and
// comments, and a continuation index too large for 32 bits. The rest are unknown charsets, an
// encoded NUL, a trailing backslash, empty parameters, and a value with no parameters at all.
TEST(HeaderParams, OrdinaryAndOddListsReadAsTheWhole) {
  const char* const values[] = {
      "text/plain; charset=utf-8",
      "attachment; filename=\"report.pdf\"; size=123",
      "attachment; filename=\"=?UTF-8?B?R3LDvMOfZS5wZGY=?=\"",
      "application/pdf; name=\"=?ISO-8859-1?Q?caf=E9?= =?ISO-8859-1?Q?_au_lait.pdf?=\"",
      "x; name==?utf-8?q?token=20value?=.txt; other=\"=?utf-8?q?b?=\"",
      "x; name=\"=?utf-8?B?w6k=?=\\\"quoted\\\\ =?utf-8?q?esc?=\"",
      "attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe.txt; name=\"=?utf-8?q?x?=\"",
      "attachment; filename*=iso-8859-1'de'caf%E9.txt",
      "attachment; filename*1*=%C3%9Fe.txt; filename*0*=utf-8''Gr%C3%BC; n=\"=?utf-8?q?a?=\"",
      "attachment; filename*0=\"plain \"; filename*1=part; FILENAME*2*=%41",
      "x; a*0*=utf-8''%41; a*1=b?; a*0=zz; a=\"=?utf-8?q?c?=\"; A*3=d",
      "x; name=\"=?utf-8?q?a?=\"; name=\"second =?utf-8?q?b?=\"; NAME=third",
      "x; (comment) name (c) = (c) \"=?utf-8?q?v?=\" (after) ; b = c d ; ",
      "x; name=\"never closed =?utf-8?q?a?= and on",
      "x; name=(never closed comment =?utf-8?q?a?=",
      "x; name= (never closed comment =?utf-8?q?a?= ; b=1",
      "x; =?utf-8?q?no?=name; name=?=?=?; =?x=\"=?utf-8?q?y?=\"",
      "x; name=\"broken =?UTF-8?B?R3LD =?UTF-8?B?R3LD then =?utf-8?q?closed?= at last\"",
      "x; name=raw latin1 caf\xE9 =?utf-8?q?x?=; b=\"raw \xD0\xB6 =?utf-8?q?y?=\"",
      "x; name=\"=?x-unknown?B?/w==?= =?utf-8?q?bad=FF=FE?= =?windows-1252?Q?=80?=\"",
      "x; name=\"an encoded NUL =?UTF-8?B?AA==?= ends it\"",
      "x; name=\"=?utf-8?q?a?=\r=?utf-8?q?b?=\t=?utf-8?q?c?=\"",
      "x; name=\"=?UTF-8?B?Wm/D?= =?UTF-8?B?qw==?=.txt\"",
      "x; name*=\"=?utf-8?q?starred?=\"; n*0=\"=?utf-8?q?part?=\"",
      "x; name*4294967296=\"=?utf-8?q?big?=\"; name=\"=?utf-8?q?a?=\"",
      "x; name=\"=?utf-8?q?trailing?=\\",
      "x;;; ; name=\"=?utf-8?q?a?=\";;",
      "x; name=\"\"; other=\"=?\"",
      "x",
      "x;",
  };
  // Each value is read uncut and at 0, 5 and 64 bytes, and every mismatching size is reported in
  // one failure.
  for (const char* v : values)
    EXPECT_TRUE(reads_as_whole(v, kPieceSizes, shown_whole, shown_in_pieces));
}

// Lists strung together from the fragments GMime's parameter and word readers turn on: every
// reading must give the parameters of the whole list.
TEST(HeaderParams, MixedFragmentsReadAsTheWhole) {
  // Fragments include both halves of encoded-word marks, RFC 2231 star and index suffixes, and
  // percent escapes both whole and cut short. They also include quoting and escaping characters, a
  // control byte, and a byte never valid in UTF-8.
  const char* const fragments[] = {";",
                                   " ",
                                   "=",
                                   "\"",
                                   "\\",
                                   "(",
                                   ")",
                                   "*",
                                   "*0",
                                   "*1*",
                                   "'",
                                   "%41",
                                   "%C3",
                                   "%",
                                   "name",
                                   "NAME",
                                   "b",
                                   "x y",
                                   "\t",
                                   "\r",
                                   "=?",
                                   "?=",
                                   "?",
                                   "?Q?",
                                   "?B?",
                                   "=?utf-8?q?",
                                   "=?UTF-8?B?",
                                   "R3LD",
                                   "a?=",
                                   "=E9",
                                   "_",
                                   "\xE9",
                                   "\xD0\xB6",
                                   "=?utf-8?q?w?=",
                                   "utf-8''",
                                   "=?UTF-8?B?R3LDvMOfZSA=?=",
                                   "=?ISO-8859-1?Q?caf=E9?=",
                                   "=?abc def",
                                   "=?utf-8*de?q?a?=",
                                   "=?UTF-8?B?AA==?=",
                                   "filename",
                                   "filename*",
                                   "=\"",
                                   "\";",
                                   " ; ",
                                   "= \"=?",
                                   "\\\"",
                                   "\\\\",
                                   "0",
                                   "12",
                                   "*0*",
                                   "''",
                                   "\x7F",
                                   "\xFF"};
  constexpr size_t kFragmentPieceSizes[] = {0, 9};
  // Every value starts with "x;" so it reads as a type followed by parameters. The fixed seed
  // gives the same 3000 values each run, and ASSERT stops at the first mismatch.
  for (const std::string& v : fragment_strings(fragments, "x;", 3000))
    ASSERT_TRUE(reads_as_whole(v, kFragmentPieceSizes, shown_whole, shown_in_pieces));
}

// Lists of about 1.2 MB, of the shapes a hostile or broken message holds, give each value whole.
TEST(HeaderParams, HugeValuesComeOutWhole) {
  constexpr size_t kBytes = 1'200'000;
  // repeated_to stops at the first length at or past kBytes, so the text ends with a whole unit
  // and its space.
  const std::string unclosed = repeated_to("=?utf-8?q?Gr=C3=BC=C3=9Fe ", kBytes);
  const std::string piece =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln ";
  const auto [words, words_text] = base64_words_to(piece, kBytes);
  std::string continued, continued_text;
  // Only section 0 carries the utf-8'' charset prefix. Each section adds "Gr%C3%BC_n_" and expects
  // the bytes "Gr\xC3\xBC_n_", so the filename is the sections joined in index order with nothing
  // between them.
  for (int n = 0; continued.size() < kBytes; ++n) {
    continued += "; filename*" + std::to_string(n) + "*=" + (n ? "" : "utf-8''") + "Gr%C3%BC_" +
                 std::to_string(n) + "_";
    continued_text += "Gr\xC3\xBC_" + std::to_string(n) + "_";
  }
  std::string many;
  Params many_params;
  // Each parameter pN holds one quoted encoded word expected to decode to vN, so the expected map
  // is built alongside the raw text. About 1.2 MB of these comes to tens of thousands of
  // parameters.
  for (int n = 0; many.size() < kBytes; ++n) {
    many += "; p" + std::to_string(n) + "=\"=?utf-8?q?v" + std::to_string(n) + "?=\"";
    many_params["p" + std::to_string(n)] = "v" + std::to_string(n);
  }
  struct Case {
    const char* what;
    std::string raw;
    Params expected;
  };
  // Inside quotes, the unclosed words are expected back whole, trailing space included, while the
  // bare value loses its last space. The base64 case expects the decoded text, which already ends
  // in a space, followed by " end.txt".
  const Case cases[] = {
      {"a quoted name of encoded words that never end",
       "attachment; filename=\"" + unclosed + "\"; size=7",
       {{"filename", unclosed}, {"size", "7"}}},
      {"a plain name of encoded words that never end",
       "x; name=" + unclosed,
       {{"name", unclosed.substr(0, unclosed.size() - 1)}}},
      {"a quoted name of encoded words",
       "x; name=\"" + words + "end.txt\"",
       {{"name", words_text + " end.txt"}}},
      {"a name in continuations", "attachment" + continued, {{"filename", continued_text}}},
      {"thousands of parameters", "x" + many, many_params},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = shown(header_params(c.raw));
    const std::string want = shown(c.expected);
    // Sizes are compared first for a readable failure. The == inside EXPECT_TRUE then avoids
    // printing megabyte strings.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

}  // namespace
}  // namespace qo
