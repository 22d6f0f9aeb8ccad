// The BODYSTRUCTURE reader on answers as servers send them: each case's tree is written out as
// "TYPE/SUBTYPE params=... disposition=... [part | part]" and compared whole.
#include <gtest/gtest.h>

#include <string>

#include "imap_service/imap_responses.h"

namespace qo::imap {
namespace {

// Separates words with commas and puts none before the first, so {"CHARSET","us-ascii"} gives
// "CHARSET,us-ascii" and an empty vector gives "".
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

// Writes a part tree as one line so a whole tree can be compared in one string. Params and
// disposition are flattened word lists, so a nested disposition such as ('ATTACHMENT' ('FILENAME'
// 'r.pdf')) shows as ATTACHMENT,FILENAME,r.pdf. Empty fields are left out. Children are written
// recursively inside brackets, separated by " | ".
std::string shape(const ImapBodyPart& part) {
  std::string out = part.type + "/" + part.subtype;
  if (!part.params.empty()) out += " params=" + joined(part.params);
  if (!part.disposition.empty()) out += " disposition=" + joined(part.disposition);
  if (!part.parts.empty()) {
    out += " [";
    for (size_t i = 0; i < part.parts.size(); ++i) out += (i ? " | " : "") + shape(part.parts[i]);
    out += "]";
  }
  return out;
}

// The cases are written with ' for " to keep them readable.
std::string q(std::string text) {
  // Every single quote is swapped, including escaped ones, so \' becomes \" in the raw text. No
  // case can therefore hold a literal single quote.
  for (char& c : text)
    if (c == '\'') c = '"';
  return text;
}

// An envelope as servers send it inside a message/rfc822 part.
const std::string kEnvelope = q(
    "('Mon, 7 Feb 1994 21:52:25 -0800' 'Re: (part) \\'one\\'' (('Fred' NIL 'fred' 'example.org')) "
    "(('Fred' NIL 'fred' 'example.org')) NIL ((NIL NIL 'joe' 'example.com')) NIL NIL '<a@b>' "
    "'<B27397-0100000@example.org>')");

// Each raw answer is read with the default limits. A read failure stops the test and names the
// case, and a wrong tree is reported as its whole shape string. Literals, backslash escapes,
// extension data and message/rfc822 parts, where the envelope is skipped and the inner body
// becomes the only child, are all covered.
TEST(ReadBodyStructure, ReadsRealWorldAnswers) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"one text part", q("('TEXT' 'PLAIN' ('CHARSET' 'us-ascii') NIL NIL '7BIT' 1152 23)"),
       "TEXT/PLAIN params=CHARSET,us-ascii"},
      {"NIL in every optional field", q("('IMAGE' 'GIF' NIL NIL NIL 'BASE64' 4554)"), "IMAGE/GIF"},
      {"multipart without extension data",
       q("(('TEXT' 'PLAIN' ('CHARSET' 'US-ASCII') NIL NIL '7BIT' 1152 23)('TEXT' 'PLAIN' "
         "('CHARSET' 'US-ASCII' 'NAME' 'cc.diff') '<960723163407.20117h@cac.washington.edu>' "
         "'Compiler diff' 'BASE64' 4554 73) 'MIXED')"),
       "MULTIPART/MIXED [TEXT/PLAIN params=CHARSET,US-ASCII | TEXT/PLAIN "
       "params=CHARSET,US-ASCII,NAME,cc.diff]"},
      {"extension data on every level: MD5, disposition, language, location",
       q("(('TEXT' 'PLAIN' ('CHARSET' 'UTF-8') NIL NIL 'QUOTED-PRINTABLE' 12 1 NIL NIL NIL NIL)"
         "('APPLICATION' 'PDF' ('NAME' 'r.pdf') NIL NIL 'BASE64' 3000 'Q2hlY2s=' "
         "('ATTACHMENT' ('FILENAME' 'r.pdf' 'SIZE' '3000')) ('EN' 'DE') 'http://x/r.pdf') "
         "'MIXED' ('BOUNDARY' 'b1') ('INLINE' NIL) NIL NIL)"),
       "MULTIPART/MIXED params=BOUNDARY,b1 disposition=INLINE [TEXT/PLAIN params=CHARSET,UTF-8 | "
       "APPLICATION/PDF params=NAME,r.pdf disposition=ATTACHMENT,FILENAME,r.pdf,SIZE,3000]"},
      {"the disposition of a text part comes after its line count",
       q("('TEXT' 'CSV' ('NAME' 'a.csv') NIL NIL 'BASE64' 10 1 NIL ('ATTACHMENT' NIL) NIL)"),
       "TEXT/CSV params=NAME,a.csv disposition=ATTACHMENT"},
      {"nested multiparts",
       q("(((('TEXT' 'PLAIN' ('CHARSET' 'utf-8') NIL NIL '7BIT' 5 1)('TEXT' 'HTML' "
         "('CHARSET' 'utf-8') NIL NIL '7BIT' 40 2) 'ALTERNATIVE' ('BOUNDARY' 'in'))"
         "('IMAGE' 'PNG' ('NAME' 'logo.png') '<logo@x>' NIL 'BASE64' 900 NIL ('INLINE' "
         "('FILENAME' 'logo.png'))) 'RELATED' ('BOUNDARY' 'mid' 'TYPE' 'multipart/alternative'))"
         "('APPLICATION' 'ZIP' NIL NIL NIL 'BASE64' 100) 'MIXED' ('BOUNDARY' 'out'))"),
       "MULTIPART/MIXED params=BOUNDARY,out [MULTIPART/RELATED "
       "params=BOUNDARY,mid,TYPE,multipart/alternative [MULTIPART/ALTERNATIVE params=BOUNDARY,in "
       "[TEXT/PLAIN params=CHARSET,utf-8 | TEXT/HTML params=CHARSET,utf-8] | IMAGE/PNG "
       "params=NAME,logo.png disposition=INLINE,FILENAME,logo.png] | APPLICATION/ZIP]"},
      {"message/rfc822: envelope skipped, its own body read, the disposition after the lines",
       q("('MESSAGE' 'RFC822' NIL NIL NIL '7BIT' 842 ") + kEnvelope +
           q(" ('TEXT' 'PLAIN' ('CHARSET' 'US-ASCII') NIL NIL '7BIT' 3028 92) 120 NIL "
             "('ATTACHMENT' ('FILENAME' 'fwd.eml')) NIL)"),
       "MESSAGE/RFC822 disposition=ATTACHMENT,FILENAME,fwd.eml [TEXT/PLAIN "
       "params=CHARSET,US-ASCII]"},
      {"a forwarded message inside a multipart, carrying a multipart itself",
       q("(('TEXT' 'PLAIN' NIL NIL NIL '7BIT' 2 1)('MESSAGE' 'RFC822' NIL NIL NIL '7BIT' 900 ") +
           kEnvelope +
           q(" (('TEXT' 'PLAIN' NIL NIL NIL '7BIT' 2 1)('IMAGE' 'JPEG' ('NAME' 'p.jpg') NIL NIL "
             "'BASE64' 400) 'MIXED') 30) 'MIXED')"),
       "MULTIPART/MIXED [TEXT/PLAIN | MESSAGE/RFC822 [MULTIPART/MIXED [TEXT/PLAIN | IMAGE/JPEG "
       "params=NAME,p.jpg]]]"},
      {"literals and escapes inside strings",
       q("(('TEXT' 'PLAIN' ('NAME' {11}\r\nnotes (1).c) NIL NIL '7BIT' 10 1 NIL "
         "('ATTACHMENT' ('FILENAME' 'say \\'hi\\'.txt')))({5}\r\nIMAGE 'PNG' NIL NIL NIL "
         "'BASE64' 4) 'MIXED')"),
       "MULTIPART/MIXED [TEXT/PLAIN params=NAME,notes (1).c "
       "disposition=ATTACHMENT,FILENAME,say \"hi\".txt | IMAGE/PNG]"},
      {"lower and mixed case kept as sent, and still recognised",
       q("(('text' 'plain' ('charset' 'utf-8') NIL NIL '7bit' 3 1 NIL ('inline' NIL))"
         "('Message' 'Rfc822' NIL NIL NIL '7bit' 80 ") +
           kEnvelope +
           q(" ('text' 'html' NIL NIL NIL '7bit' 9 1) 4 NIL ('attachment' NIL)) 'Mixed')"),
       "MULTIPART/Mixed [text/plain params=charset,utf-8 disposition=inline | Message/Rfc822 "
       "disposition=attachment [text/html]]"},
      {"a part cut short after its subtype", q("('TEXT' 'PLAIN' NIL)"), "TEXT/PLAIN"},
      {"a multipart without a subtype", q("(('TEXT' 'PLAIN' NIL NIL NIL '7BIT' 1 1))"),
       "MULTIPART/ [TEXT/PLAIN]"},
      {"fields of the wrong kind are left empty",
       q("('TEXT' 'PLAIN' 'CHARSET' NIL NIL '7BIT' 1 1 NIL 'ATTACHMENT')"),
       "TEXT/PLAIN params=CHARSET"},
  };
  for (const auto& c : cases) {
    // Called without limits, so the defaults apply.
    auto part = read_bodystructure(c.raw);
    ASSERT_TRUE(part.ok()) << c.name << ": " << part.error();
    EXPECT_EQ(shape(*part), c.want) << c.name;
  }
}

// Every bad input gives the same kMalformedBodyStructure text, whatever went wrong. Inputs include
// unbalanced or extra parentheses, two lists, trailing text, an unclosed string, a literal longer
// than its data or with a non-numeric size, and a line break between items. There are also 100,000
// unclosed parentheses and a balanced nesting 65 deep.
TEST(ReadBodyStructure, RefusesWhatIsNotOneList) {
  const std::string deep(100'000, '(');
  const std::string too_deep = std::string(65, '(') + std::string(65, ')');
  const std::string cases[] = {
      "",
      "NIL",
      q("'TEXT'"),
      "(",
      q("('TEXT' 'PLAIN'"),
      ")",
      q("('TEXT' 'PLAIN'))"),
      q("('TEXT') ('IMAGE')"),
      q("('TEXT' 'PLAIN') trailing"),
      q("('TEXT' 'PLAIN)"),
      q("('TEXT' {50}\r\nab)"),
      q("('TEXT' {x}\r\nab)"),
      q("('TEXT'\r\n'PLAIN')"),
      deep,
      too_deep,
  };
  for (const auto& raw : cases) {
    auto part = read_bodystructure(raw);
    // Only the first 40 bytes are printed, since the deep input is 100,000 characters long.
    ASSERT_FALSE(part.ok()) << raw.substr(0, 40);
    EXPECT_EQ(part.error(), kMalformedBodyStructure) << raw.substr(0, 40);
  }
}

// Each Limits value changes one field from its defaults, so each refusal comes from that field
// alone. The multipart is two lists deep, which fails at max_depth 1, and its inner part has eight
// items, which fails at max_args 4. The literal {10} passes the default literal limit but not a
// limit of 9.
TEST(ReadBodyStructure, HonoursTheLimitsItIsGiven) {
  const std::string raw = q("(('TEXT' 'PLAIN' NIL NIL NIL '7BIT' 1 1) 'MIXED')");
  // Read first with the defaults, so the refusals below can only come from the tightened limit.
  ASSERT_TRUE(read_bodystructure(raw).ok());
  Limits shallow;
  shallow.max_depth = 1;
  EXPECT_FALSE(read_bodystructure(raw, shallow).ok());
  Limits few;
  few.max_args = 4;
  EXPECT_FALSE(read_bodystructure(raw, few).ok());
  const std::string literal = q("('TEXT' {10}\r\n0123456789 NIL)");
  ASSERT_TRUE(read_bodystructure(literal).ok());
  Limits small;
  small.max_literal = 9;
  EXPECT_FALSE(read_bodystructure(literal, small).ok());
}

}  // namespace
}  // namespace qo::imap
