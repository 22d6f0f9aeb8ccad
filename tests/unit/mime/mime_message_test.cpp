/*
 * Tests the MIME layer against inputs with known results: encoded-word and charset decoding of
 * header text, header blocks and their error messages, stray lines before a header, transfer
 * decoding, part structure and depth limits. Where an API has a streaming form
 * (for_each_header_field, parse_mime_view with a ScanPassed recorder, part_text_stretches), the
 * test runs it beside the whole-result call and requires the same answer. The Told recorder turns
 * each reported string_view into offsets within the buffer it was built over, so tests can check
 * that stretches are contiguous, cover the body and end after line breaks. Every decoded result is
 * also checked to be UTF-8 through valid_utf8.
 */
#include "mime/mime_message.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "records/ascii.h"
#include "records/base64.h"

namespace qo {
namespace {

// NUL is valid UTF-8, but GLib's validator stops at it.
bool valid_utf8(std::string s) {
  // Each NUL becomes a space, which keeps the length and lets the check reach the bytes after it;
  // taking the string by value leaves the caller's copy as it was.
  for (char& c : s)
    if (c == '\0') c = ' ';
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

TEST(MimeHeaderDecoding, DecodesEncodedWordsCharsetsAndRawBytes) {
  struct Case {
    const char* raw;
    const char* expected;
  };
  // The whitespace between two encoded words is dropped ("caf" and "_au_lait" give "café au lait",
  // since "_" is a space in Q encoding, and the two "Hi" words give "HiHi"). Whitespace between an
  // encoded word and plain text stays, as in "Grüße from here".
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"=?UTF-8?B?SGVsbG8gV8O2cmxk?=", "Hello W\xC3\xB6rld"},
      {"=?ISO-8859-1?Q?caf=E9?= =?ISO-8859-1?Q?_au_lait?=", "caf\xC3\xA9 au lait"},
      {"=?utf-8?q?Gr=C3=BC=C3=9Fe?= from here",
       "Gr\xC3\xBC\xC3\x9F"
       "e from here"},
      {"raw latin1 caf\xE9", "raw latin1 caf\xC3\xA9"},
      // Base64 words each padded, one character's bytes split between two, and a change of
      // charset in the run.
      {"=?UTF-8?B?SGk=?= =?UTF-8?B?SGk=?=", "HiHi"},
      {"=?utf-8?B?ww==?=\t=?UTF-8?B?qQ==?= x", "\xC3\xA9 x"},
      {"=?UTF-8?B?SGk=?= =?ISO-8859-1?B?6Q==?= =?ISO-8859-1?Q?=E9?=", "Hi\xC3\xA9\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string got = decode_header_text(c.raw);
    EXPECT_EQ(got, c.expected) << c.raw;
    EXPECT_TRUE(valid_utf8(got)) << c.raw;
  }
  // Whatever the input, the output is UTF-8.
  for (const char* raw : {"=?utf-8?q?bad=FF=FE?= x", "=?x-unknown?B?/w==?=", "\xFF\xFE\x80"})
    EXPECT_TRUE(valid_utf8(decode_header_text(raw))) << raw;
}

// The lookup ignores case and returns the first of repeated fields. Folding removes only the line
// break: "Mon, 1 Jan 2024" and "  10:00:00 +0000" join with both leading spaces, and "a" with
// "\tb" gives "a\tb".
TEST(MimeHeaderBlock, FindsFirstFieldInAnyCaseAndKeepsEmptyValues) {
  auto headers = parse_header_block(
      "from: First <a@example.com>\r\nSUBJECT:\r\nFrom: second@example.com\r\n"
      "Date: Mon, 1 Jan 2024\r\n  10:00:00 +0000\r\nX-Long: a\r\n\tb\r\n\r\n");
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_EQ(first_header_value(*headers, "From"), "First <a@example.com>");
  // An empty value comes back as "", which is distinct from the nullopt of an absent field.
  EXPECT_EQ(first_header_value(*headers, "subject"), "");
  EXPECT_EQ(first_header_value(*headers, "date"), "Mon, 1 Jan 2024  10:00:00 +0000");
  EXPECT_EQ(first_header_value(*headers, "x-long"), "a\tb");
  EXPECT_EQ(first_header_value(*headers, "To"), std::nullopt);
}

// parse_header_block and parse_mime_message must refuse the same lines with the same text,
// numbering lines from 1. A space inside a field name is refused, but a space before the colon is
// not. A continuation line cannot come first, and an empty block is accepted.
TEST(MimeHeaderBlock, RefusesLinesThatAreNotFields) {
  struct Case {
    const char* block;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", nullptr},
      {"Subject: x\r\n\r\nbody without header rules", nullptr},
      {"Subject : spaced name\r\n", nullptr},
      {"<html><body>hello</body></html>",
       "Failed to parse message: line 1 of the header is not a header field"},
      {" continuation first\r\n",
       "Failed to parse message: line 1 of the header is not a header field"},
      {"Subject: ok\r\nno colon here\r\n",
       "Failed to parse message: line 2 of the header is not a header field"},
      {"Bad Name: x\r\n", "Failed to parse message: line 1 of the header is not a header field"},
  };
  for (const auto& c : cases) {
    auto headers = parse_header_block(c.block);
    auto message = parse_mime_message(c.block);
    if (c.error == nullptr) {
      EXPECT_TRUE(headers) << c.block;
      EXPECT_TRUE(message) << c.block;
    } else {
      ASSERT_FALSE(headers) << c.block;
      EXPECT_EQ(headers.error(), c.error);
      ASSERT_FALSE(message) << c.block;
      EXPECT_EQ(message.error(), c.error);
    }
  }
}

// Puts a CR before every LF; the inputs given here have bare LFs only, so each line ends in
// exactly one CRLF.
std::string with_crlf(std::string_view lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The lead lines are passed over in both line-ending styles. Exactly three header fields show that
// no lead line was taken as a field, and the body keeps the message's own line ending.
TEST(MimeStrayLines, HeaderBeginsAtTheFirstFieldInLfAndCrlfMessages) {
  struct Case {
    const char* what;
    const char* lead;  // lines before the header
  };
  const Case cases[] = {
      {"mbox From line", "From alice@example.com Mon Jan  1 10:00:00 2024\n"},
      {"blank line", "\n"},
      {"garbage line", "%%garbage %% line\n"},
      {"From line and blank line", "From alice@example.com\n\n"},
      {"continuation-like line", "  indented\n"},
  };
  const std::string message =
      "Subject: hi\nFrom: a@example.com\nContent-Type: text/plain; charset=utf-8\n\nbody\n";
  for (const auto& c : cases) {
    for (bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (crlf ? " CRLF" : " LF"));
      std::string raw = std::string(c.lead) + message;
      if (crlf) raw = with_crlf(raw);
      auto msg = parse_mime_message(raw);
      ASSERT_TRUE(msg) << msg.error();
      ASSERT_EQ(msg->root().headers.size(), 3u);
      EXPECT_EQ(first_header_value(msg->root().headers, "subject"), "hi");
      EXPECT_EQ(first_header_value(msg->root().headers, "from"), "a@example.com");
      EXPECT_EQ(msg->root().charset, "utf-8");
      EXPECT_EQ(msg->root().body, crlf ? "body\r\n" : "body\n");

      // The header block IMAP hands out for such a message reads the same.
      std::string block = raw.substr(0, raw.find(crlf ? "\r\n\r\nbody" : "\n\nbody"));
      // The block is cut before the blank line that ends the header, as IMAP hands a header over
      // on its own; the lead must still be passed over there.
      auto headers = parse_header_block(block);
      ASSERT_TRUE(headers) << headers.error();
      EXPECT_EQ(first_header_value(*headers, "subject"), "hi");
    }
  }
}

TEST(MimeStrayLines, OnlyAFewLinesArePassedOverAndErrorsCountFromTheFirstLine) {
  const std::string stray(kMaxStrayLines, '\n');
  struct Case {
    std::string raw;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {stray + "Subject: x\n\nbody\n", nullptr},
      {"\n" + stray + "Subject: x\n\nbody\n",
       nullptr},  // too far down: an empty header, all the rest is body
      {"junk\n" + stray + "Subject: x\n\nbody\n",
       "Failed to parse message: line 1 of the header is not a header field"},
      {"From someone\nSubject: x\nnot a field\n\nbody\n",
       "Failed to parse message: line 3 of the header is not a header field"},
      {"From someone\n\nno field anywhere\n",
       "Failed to parse message: line 1 of the header is not a header field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto msg = parse_mime_message(c.raw);
    if (c.error == nullptr) {
      ASSERT_TRUE(msg) << msg.error();
    } else {
      ASSERT_FALSE(msg);
      EXPECT_EQ(msg.error(), c.error);
    }
  }
  // The body starts right after the first line break, so it holds all the stray lines and the
  // unread field.
  auto far = parse_mime_message("\n" + stray + "Subject: x\n\nbody\n");
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->root().headers.empty());
  EXPECT_EQ(far->root().body, stray + "Subject: x\n\nbody\n");
}

// Base64 decoding accepts line breaks and missing padding. It refuses characters outside the
// alphabet, data after padding, and a final group of one character, which carries only six bits.
// In quoted-printable, "=" before a line end (even with spaces between) is a soft break and spaces
// before a hard break are dropped. Malformed escapes such as "=ZZ" or a trailing "=4" stay as
// written, and 7bit or unknown encodings pass through unchanged.
TEST(MimeTransferDecoding, Base64AndQuotedPrintableRules) {
  struct Case {
    const char* encoding;
    const char* body;
    bool ok;
    std::string expected;
  };
  const Case cases[] = {
      {"base64", "aGVsbG8=", true, "hello"},
      {"BASE64", "aGVs\r\nbG8h\r\n", true, "hello!"},
      {"base64", "aGVsbG8", true, "hello"},  // missing padding is accepted
      {"base64", "", true, ""},
      {"base64", "aGVs*bG8=", false, ""},     // character outside the alphabet
      {"base64", "aGVsbG8=aGVs", false, ""},  // data after the padding
      {"base64", "aGVsb", false, ""},         // a final group of one character
      {"quoted-printable", "caf=C3=A9 =3d=3D", true, "caf\xC3\xA9 =="},
      {"quoted-printable", "soft=\r\nbreak  \r\nnext", true, "softbreak\r\nnext"},
      {"quoted-printable", "soft=  \nbreak", true, "softbreak"},
      {"quoted-printable", "bad =ZZ and =4", true, "bad =ZZ and =4"},
      {"7bit", "as =3D is", true, "as =3D is"},
      {"x-unknown", "aGVsbG8=", true, "aGVsbG8="},
  };
  for (const auto& c : cases) {
    MimePart part;
    // Lowercased the way the parser stores it (see "Base64 (comment)" becoming "base64" below), so
    // "BASE64" exercises the same path.
    part.transfer_encoding = ascii::lower(c.encoding);
    part.body = c.body;
    auto got = transfer_decode(part);
    ASSERT_EQ(got.ok(), c.ok) << c.encoding << " " << c.body;
    if (c.ok) {
      EXPECT_EQ(*got, c.expected) << c.encoding << " " << c.body;
    }
  }
}

// Invalid bytes become U+FFFD (EF BF BD) under utf-8 and us-ascii. windows-1252 maps 0x93, 0x94
// and 0x80 where iso-8859-1 would not, and an unknown charset name leaves the bytes as given.
TEST(MimeCharsets, ConvertsToValidUtf8) {
  struct Case {
    std::string bytes;
    const char* charset;
    std::string expected;
  };
  const Case cases[] = {
      {"caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"\x93q\x94 \x80", "windows-1252", "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"},
      {"ok \xC3\xA9", "utf-8", "ok \xC3\xA9"},
      {"bad \xFF end", "utf-8", "bad \xEF\xBF\xBD end"},
      {"bad \xFF end", "us-ascii", "bad \xEF\xBF\xBD end"},
      {"unknown \xC3\xA9", "x-no-such-charset", "unknown \xC3\xA9"},
      {"\xA4", "iso-8859-15", "\xE2\x82\xAC"},
      {std::string("nul\0kept", 8), "utf-8", std::string("nul\0kept", 8)},
  };
  for (const auto& c : cases) {
    std::string got = charset_to_utf8(c.bytes, c.charset);
    EXPECT_EQ(got, c.expected) << c.charset;
    EXPECT_TRUE(valid_utf8(got));
  }
}

// Type and parameter names are lowercased. A part with no header, and one with an unreadable type,
// both fall back to text/plain, the first also with us-ascii and the second with no parameters.
// Spaces after a delimiter's boundary still make it a delimiter, the transfer encoding drops its
// parenthesised comment, and the epilogue adds no part.
TEST(MimeStructure, PartsAreRawByteRangesWithLowerCaseTypesAndDefaults) {
  const std::string raw =
      "Content-Type: Multipart/Mixed; Boundary=\"xx\"\r\n\r\n"
      "--xx\r\n\r\nno header at all\r\n"
      "--xx\r\nContent-Type: nonsense\r\n\r\nbad type\r\n"
      "--xx\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\nbody\r\n\r\n"
      "--xx  \r\nContent-Type: TEXT/HTML; CHARSET=UTF-8; Name=a; name=b\r\n"
      "Content-Transfer-Encoding: Base64 (comment)\r\n\r\nPGI+\r\n"
      "--xx--\r\nepilogue\r\n";
  auto msg = parse_mime_message(raw);
  ASSERT_TRUE(msg) << msg.error();
  const MimePart& root = msg->root();
  EXPECT_EQ(root.media_type, "multipart/mixed");
  ASSERT_EQ(root.subparts.size(), 4u);
  EXPECT_EQ(root.subparts[0].media_type, "text/plain");
  EXPECT_EQ(root.subparts[0].charset, "us-ascii");
  EXPECT_EQ(root.subparts[0].body, "no header at all");
  EXPECT_EQ(root.subparts[1].media_type, "text/plain");
  EXPECT_TRUE(root.subparts[1].content_type_params.empty());
  // A nested message is a leaf holding its own bytes, its trailing blank line included.
  EXPECT_EQ(root.subparts[2].media_type, "message/rfc822");
  EXPECT_TRUE(root.subparts[2].subparts.empty());
  // The CRLF before a delimiter belongs to the delimiter: of "body\r\n\r\n" only the last CRLF is
  // removed.
  EXPECT_EQ(root.subparts[2].body, "Subject: in\r\n\r\nbody\r\n");
  const MimePart& html = root.subparts[3];
  EXPECT_EQ(html.media_type, "text/html");
  EXPECT_EQ(html.charset, "utf-8");
  EXPECT_EQ(html.content_type_params.at("name"), "a");  // the first of a repeated name
  EXPECT_EQ(html.transfer_encoding, "base64");
  // part_text applies the transfer decoding, here base64 "PGI+", giving "<b>".
  EXPECT_EQ(*part_text(html), "<b>");
}

// With no closing "--b--" the last part runs to the end of input, keeping its final LF. "--bb" is
// not a delimiter because text follows the boundary. A multipart without a boundary parameter
// yields no subparts and no error.
TEST(MimeStructure, UnclosedAndBoundarylessMultiparts) {
  auto unclosed = parse_mime_message(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n--bb\nstill two\n");
  ASSERT_TRUE(unclosed);
  ASSERT_EQ(unclosed->root().subparts.size(), 2u);
  EXPECT_EQ(unclosed->root().subparts[1].body, "two\n--bb\nstill two\n");

  auto no_boundary = parse_mime_message("Content-Type: multipart/mixed\n\n--b\n\none\n");
  ASSERT_TRUE(no_boundary);
  EXPECT_TRUE(no_boundary->root().subparts.empty());
}

// Each level's one part opens the next multipart with a new boundary, 5000 deep. Following first
// subparts counts exactly kMaxMimeDepth levels, so parsing stops there instead of failing.
TEST(MimeStructure, DeepNestingIsBoundedNotACrash) {
  std::string raw;
  const int depth = 5000;
  for (int i = 0; i < depth; ++i)
    raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
           std::to_string(i) + "\n";
  raw += "\ntext\n";
  auto msg = parse_mime_message(raw);
  ASSERT_TRUE(msg);
  int levels = 0;
  for (const MimePart* p = &msg->root(); !p->subparts.empty(); p = &p->subparts[0]) ++levels;
  EXPECT_EQ(levels, kMaxMimeDepth);
}

// Every stretch a scan told of: [begin, end) offsets into `whole`.
struct Told {
  explicit Told(std::string_view bytes) : whole(bytes) {}
  // Offsets come from pointer subtraction, so they mean something only if the scan's views point
  // into this buffer.
  std::string_view whole;
  std::vector<std::pair<size_t, size_t>> stretches;
  // The lambda captures this, so the Told must outlive the scan it records and must not be moved
  // meanwhile.
  ScanPassed recorder() {
    return [this](std::string_view s) {
      size_t begin = static_cast<size_t>(s.data() - whole.data());
      stretches.emplace_back(begin, begin + s.size());
    };
  }
};

// A body of `lines` lines made by `line` (each given its number), CRLF after each.
template <class Line>
std::string body_of(size_t lines, Line line) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) out += line(i) + "\r\n";
  return out;
}

// The leaves exceed a scan step: 80,000 base64 lines, 90,000 quoted-printable lines and 70,000
// plain lines. Passing a recorder must change neither bodies nor types. The structure scan reports
// stretches of at least a step, and decoding and sizing report each body whole and in order.
TEST(MimeLongScans, TellTheStretchesTheyPassedAndAnswerAsWithout) {
  // Leaves past a scan step in each transfer encoding, and a nested multipart after them.
  const std::string b64 =
      body_of(80'000, [](size_t i) { return std::string(72, "ABCD+/09"[i % 8]) + "QUJD"; });
  const std::string qp = body_of(90'000, [](size_t i) {
    // Each line holds real escapes and an "=" followed by non-hex letters, which this decoding
    // keeps literally.
    return "caf=C3=A9 line " + std::to_string(i) + " soft=" + std::string(40, 'q');
  });
  const std::string plain =
      body_of(70'000, [](size_t i) { return std::string(70, static_cast<char>('a' + i % 26)); });
  const std::string raw =
      "Subject: big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64 +
      "--b\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp +
      "--b\r\nContent-Type: application/x-plain\r\n\r\n" + plain +
      "--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n--c\r\n\r\ninner\r\n--c--\r\n"
      "--b--\r\n";
  ASSERT_GT(b64.size(), kScanStepBytes);
  ASSERT_GT(plain.size(), kScanStepBytes);

  auto plainly = parse_mime_view(raw);
  Told parse(raw);
  auto told = parse_mime_view(raw, parse.recorder());
  ASSERT_TRUE(plainly && told);
  // Five leaves: "hello", the base64, quoted-printable and plain bodies, then the nested
  // multipart.
  const auto& leaves = told->root().subparts;
  ASSERT_EQ(leaves.size(), 5u);
  for (size_t i = 0; i < leaves.size(); ++i) {
    EXPECT_EQ(leaves[i].body, plainly->root().subparts[i].body) << i;
    EXPECT_EQ(leaves[i].media_type, plainly->root().subparts[i].media_type) << i;
  }
  EXPECT_EQ(leaves[4].subparts.size(), 1u);
  // The structure's scan told of stretches of at least a step, each ending after a line break,
  // covering all but the last step of the body.
  size_t covered = 0;
  for (auto [begin, end] : parse.stretches) {
    EXPECT_GE(end - begin, kScanStepBytes);
    EXPECT_EQ(raw[end - 1], '\n');
    covered += end - begin;
  }
  // Whatever the scan left unreported at the end is shorter than one step.
  EXPECT_GT(covered + kScanStepBytes, told->root().body.size());

  // Only leaves 1 to 3 are large; leaf 0 is "hello" and leaf 4 is a multipart.
  for (size_t i = 1; i < 4; ++i) {
    const MimePart& part = leaves[i];
    Told decoding(raw), sizing(raw);
    auto decoded = transfer_decode(part, decoding.recorder());
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(*decoded, *transfer_decode(part)) << i;
    EXPECT_EQ(transfer_decoded_size(part, sizing.recorder()), decoded->size()) << i;
    // Each told the whole body once, in order, cut only after line breaks (the size of a body
    // without a transfer encoding is its length: nothing is read).
    std::vector<const Told*> reads = {&decoding};
    // application/x-plain has no transfer encoding, so its decoded size is its length and sizing
    // reports nothing.
    if (part.transfer_encoding.empty()) {
      EXPECT_TRUE(sizing.stretches.empty());
    } else {
      reads.push_back(&sizing);
    }
    for (const Told* t : reads) {
      // At least two stretches show the body was read in pieces, not at once.
      ASSERT_GE(t->stretches.size(), 2u) << i;
      const size_t body_begin = static_cast<size_t>(part.body.data() - raw.data());
      const size_t body_end = body_begin + part.body.size();
      size_t next = body_begin;
      for (auto [begin, end] : t->stretches) {
        // Each stretch starts where the previous one ended, so there are no gaps or overlaps; only
        // the stretch reaching the body's end may end without '\n'.
        EXPECT_EQ(begin, next) << i;
        if (end != body_end) {
          EXPECT_EQ(raw[end - 1], '\n') << i;
        }
        next = end;
      }
      EXPECT_EQ(next, body_end) << i;
    }
  }
}

// `bytes` in Base64 lines of 76 characters.
std::string base64_lines(std::string_view bytes) {
  const std::string text = base64::encode(bytes);
  std::string out;
  // The last line may be shorter than 76; each line is followed by CRLF.
  for (size_t at = 0; at < text.size(); at += 76) out += text.substr(at, 76) + "\r\n";
  return out;
}

// part_text_stretches hands the text over in pieces, each of which must be valid UTF-8; joined,
// they must equal part_text's result. A taker returning false makes it return false, and so does a
// decoding failure.
TEST(MimeLongScans, TextInStretchesIsTheWholeTextCutBetweenCharacters) {
  // Characters of two, three and four bytes (and, in their charsets, multi-byte ones) that the
  // stretches' ends cut wherever they fall; broken sequences among them, and at the very end.
  const std::string utf8_text = body_of(60'000,
                                        [](size_t i) {
                                          return "caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80 " +
                                                 std::to_string(i) +
                                                 (i % 997 ? "" : " \xFF\xE2\x82");
                                        }) +
                                "\xF0\x9F";
  const std::string sjis_text =
      body_of(90'000, [](size_t i) { return "\x93\xfa\x96\x7b\x8c\xea " + std::to_string(i); });
  const std::string latin_text =
      body_of(90'000, [](size_t i) { return "caf\xE9 " + std::to_string(i); });
  // A shifted charset: the stretches' ends fall inside runs of two-byte characters.
  const std::string jis_text = body_of(60'000, [](size_t i) {
    return "\x1B$BF|K\\8l$NJ8>O\x1B(B " + std::to_string(i);
  });
  const std::string qp_text = body_of(90'000, [](size_t i) {
    // Each multi-byte character's bytes sit on both sides of a soft line break, so decoding must
    // rejoin them before conversion.
    return "line " + std::to_string(i) + " caf=C3=\r\n=A9 =E2=82=\r\n=AC=F0=9F=\r\n=98=80";
  });
  struct Case {
    const char* name;
    const char* charset;
    const char* encoding;
    std::string body;
  };
  const Case cases[] = {
      {"utf-8 in base64", "utf-8", "base64", base64_lines(utf8_text)},
      {"utf-8 in quoted-printable", "utf-8", "quoted-printable", qp_text},
      {"utf-8 as it stands", "utf-8", "8bit", utf8_text},
      {"shift_jis in base64", "shift_jis", "base64", base64_lines(sjis_text)},
      {"iso-8859-1 in base64", "iso-8859-1", "base64", base64_lines(latin_text)},
      {"iso-2022-jp in base64", "iso-2022-jp", "base64", base64_lines(jis_text)},
      {"shift_jis cut short", "shift_jis", "base64", base64_lines(sjis_text + "\x93")},
      {"an unknown charset", "x-no-such-charset", "base64", base64_lines(utf8_text)},
  };
  for (const auto& c : cases) {
    MimePart part;
    part.charset = c.charset;
    part.transfer_encoding = c.encoding;
    part.body = c.body;
    Told told(c.body);
    std::vector<std::string> stretches;
    // The comma expression stores the stretch and then returns true to ask for more.
    EXPECT_TRUE(part_text_stretches(
        part, [&](std::string_view s) { return stretches.emplace_back(s), true; }, told.recorder()))
        << c.name;
    EXPECT_GE(stretches.size(), 2u) << c.name;
    std::string joined;
    for (const auto& s : stretches) {
      EXPECT_TRUE(valid_utf8(s)) << c.name;
      joined += s;
    }
    // Cutting into stretches must not convert any character differently from converting the whole
    // text at once.
    EXPECT_EQ(joined, *part_text(part)) << c.name;
    // A taker that stops the text stops it.
    EXPECT_FALSE(part_text_stretches(
        part, [](std::string_view) { return false; }, told.recorder()))
        << c.name;
  }
  // A decoding that fails part-way fails the whole, as part_text fails.
  MimePart broken;
  broken.transfer_encoding = "base64";
  // The "*" falls outside the alphabet after almost all of the body, so the failure comes late in
  // the scan.
  const std::string bad = base64_lines(latin_text) + "*\r\n";
  broken.body = bad;
  Told told(bad);
  // The taker accepts every stretch, so the false can come only from the decoding.
  EXPECT_FALSE(part_text_stretches(
      broken, [](std::string_view) { return true; }, told.recorder()));
  EXPECT_FALSE(part_text(broken));
}

// for_each_header_field must yield the same name and raw value pairs, in the same order, as
// parse_header_block, and refuse a block with the same error. The blocks cover a stray "From" line
// and a body after the header, an empty block, a bad second line, and a folded first line.
TEST(MimeHeaderBlock, FieldByFieldAndKeptFieldsAsTheWholeList) {
  const std::string raw =
      "From stray line\r\nSubject: one\r\nX-Trace: a\r\n\tfolded  \r\ncontent-type: text/plain;"
      " charset=iso-8859-1\r\nTo: b@example.net\r\nX-Trace: c\r\nSUBJECT: two\r\n\r\nbody\r\n";
  const std::vector<std::string> blocks = {raw, "", "Subject: x\r\nno colon\r\nTo: y\r\n",
                                           " first line folded\r\n"};
  for (const auto& block : blocks) {
    auto whole = parse_header_block(block);
    std::vector<std::pair<std::string, std::string>> each, expected;
    Status read = for_each_header_field(
        block, [&](const MimeHeader& h) { each.emplace_back(h.name, h.raw_value); });
    ASSERT_EQ(read.ok(), whole.ok()) << block;
    if (!whole) {
      EXPECT_EQ(read.error(), whole.error());
      continue;
    }
    for (const auto& h : *whole) expected.emplace_back(h.name, h.raw_value);
    EXPECT_EQ(each, expected) << block;
  }

  constexpr std::string_view kSubject[] = {"subject"};
  // The empty braces leave the scan unrecorded. The result keeps both Subject fields whatever
  // their case, and also keeps content-type, from which the charset is still read. X-Trace and To
  // are dropped, and the body is unaffected.
  auto kept = parse_mime_view(raw, {}, KeptFields::only(kSubject));
  auto every = parse_mime_view(raw);
  ASSERT_TRUE(kept && every);
  std::vector<std::string> names;
  for (const auto& h : kept->root().headers) names.push_back(h.name + ": " + h.raw_value);
  EXPECT_EQ(names, (std::vector<std::string>{"Subject: one",
                                             "content-type: text/plain; charset=iso-8859-1",
                                             "SUBJECT: two"}));
  EXPECT_EQ(kept->root().charset, "iso-8859-1");
  EXPECT_EQ(kept->root().body, every->root().body);
}

}  // namespace
}  // namespace qo
