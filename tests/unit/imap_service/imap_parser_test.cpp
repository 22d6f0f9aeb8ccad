/*
 * Tests the two stages that read a server's bytes, plus the quoting helpers. ResponseFramer is
 * handed the growing buffer from its start. It answers Done with a size, Error with a message, or
 * a need for more bytes, with a count while a literal is pending, and it is bounded by Limits on
 * line text, literal size and total size. parse_args turns the text of one framed response into an
 * Arg tree under depth and count limits. quote and is_safe_text cover text sent back to a server.
 */
#include "imap_service/imap_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo::imap {
namespace {

// A compact picture of an argument tree: N, A:atom, Q:value, L:bytes, (...).
std::string render(const std::vector<Arg>& args) {
  // Recursive, so nested lists show as nested parentheses and an empty list shows as "()".
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const Arg& a = args[i];
    switch (a.kind) {
      case Arg::Kind::Nil:
        out += "N";
        break;
      case Arg::Kind::Atom:
        out += "A:" + a.str();
        break;
      case Arg::Kind::Quoted:
        out += "Q:" + a.str();
        break;
      case Arg::Kind::Literal:
        out += "L:" + a.str();
        break;
      case Arg::Kind::List:
        out += "(" + render(a.items) + ")";
        break;
    }
  }
  return out;
}

// Frames `data` fed in chunks of `chunk` bytes, as a reader would; returns the framed size or the
// error text.
std::string frame(const std::string& data, size_t chunk, const Limits& limits = {}) {
  // Each next call gets the whole prefix read so far, not just the new bytes. The framer is never
  // reset here, so it is expected to pick up where it stopped.
  ResponseFramer f(limits);
  size_t have = std::min(chunk, data.size());
  for (;;) {
    auto step = f.next(std::string_view(data).substr(0, have));
    // size() may be less than the buffer when a second response follows, as in the "12" cases.
    if (step.need == ResponseFramer::Need::Done) return std::to_string(f.size());
    if (step.need == ResponseFramer::Need::Error) return "error: " + f.error();
    // All bytes were offered without a result, so the response is incomplete, as a reader would
    // see it before the next read.
    if (have == data.size()) return "need more";
    // While a literal is pending, at least its remaining count is offered in one step, so a 5-byte
    // literal with chunk 1 arrives in one step. Otherwise one more chunk is added.
    size_t want = step.need == ResponseFramer::Need::Bytes ? std::max(step.bytes, chunk) : chunk;
    have = std::min(data.size(), have + want);
  }
}

// "12" means framing stopped after the first response. Literal bytes are skipped unread, so a {3}
// inside literal data is not taken for a marker, and {4+} counts as a literal too. Tagged and
// untagged status lines and "+" lines end at their line end even when their text ends in {n}, as
// in the ALERT case that stops at 23. Oversized literal claims fail before any literal bytes
// arrive.
TEST(ResponseFramer, FindsTheEndOfOneResponseWhateverTheChunks) {
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      {"* OK ready\r\n", "12"},
      {"* OK ready\r\n* next\r\n", "12"},
      {"a1 OK done\n", "all"},  // bare LF
      {"* 1 FETCH (RFC822 {5}\r\nab\r\nc)\r\n", "all"},
      {"* 1 FETCH (RFC822 {0}\r\n)\r\n", "all"},
      {"* 1 FETCH (A {3}\r\nabc B {2}\r\nxy)\r\n* 2 x\r\n", "34"},
      {"* 1 FETCH (A {5}\r\nx {3} B)\r\n", "all"},  // literal data that looks like a marker
      {"* LIST () \"/\" {4+}\r\nname\r\n", "all"},
      {"* 1 FETCH (RFC822 {5}\r\nab", "need more"},
      {"* OK no end", "need more"},
      {"* 1 FETCH (RFC822 {99999999999999999999}\r\n", "error: literal size too large"},
      {"x {3000000000}\r\n", "error: literal size too large"},
      // Status responses and continuation requests carry no literals, whatever their text ends in.
      {"a1 NO [NONEXISTENT] Mailbox doesn't exist: x{3}\r\n", "all"},
      {"a2 bad Unknown command {5}\r\n", "all"},
      {"* OK [ALERT] note {2}\r\nab\r\n", "23"},
      {"* BYE {1}\r\n", "all"},
      {"+ {3}\r\n", "all"},
      {"* 3 FETCH (BODY[] {2}\r\nok)\r\n", "all"},
  };
  for (const auto& c : cases) {
    // The same result is expected at chunk sizes 1, 3 and 4096, so the framing cannot depend on
    // where reads split the bytes.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      std::string expected = c.expected == "all" ? std::to_string(c.data.size()) : c.expected;
      EXPECT_EQ(frame(c.data, chunk), expected) << c.data << " chunk " << chunk;
    }
  }
}

// The 110-byte line is over max_line_text 64, and 200 bytes with no line end fail rather than wait
// forever. A 900-byte literal passes because literal bytes do not count as line text, while a
// claim of 1001 exceeds max_literal 1000.
TEST(ResponseFramer, BoundsLineTextButNotLiterals) {
  Limits small;
  small.max_line_text = 64;
  small.max_literal = 1000;
  std::string long_line = "* SEARCH" + std::string(100, ' ') + "\r\n";
  EXPECT_EQ(frame(long_line, 7, small), "error: response line too long");
  std::string no_end(200, 'x');  // a server that never ends its line
  EXPECT_EQ(frame(no_end, 16, small), "error: response line too long");
  std::string big_literal = "* 1 FETCH (RFC822 {900}\r\n" + std::string(900, 'm') + ")\r\n";
  EXPECT_EQ(frame(big_literal, 16, small), std::to_string(big_literal.size()));
  EXPECT_EQ(frame("* 1 FETCH (RFC822 {1001}\r\n", 16, small), "error: literal size too large");
}

// max_response counts every byte. "* 1 FETCH (A {82}\r\n" is 19 bytes, and 19 + 82 = 101 fails at
// the claim. With {78}, 19 + 78 + ")\r\n" is exactly 100 and passes. With {81}, 19 + 81 + "\r\n"
// makes 102. Two literals of 40 make 19 + 40 + 9 + 40 = 108.
TEST(ResponseFramer, BoundsTheWholeResponse) {
  Limits small;
  small.max_response = 100;
  std::string x40(40, 'x');
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      // A literal whose claimed size passes the bound is refused before its bytes arrive.
      {"* 1 FETCH (A {82}\r\n", "error: response too large"},
      {"* 1 FETCH (A {81}\r\n" + std::string(81, 'x') + "\r\n", "error: response too large"},
      {"* 1 FETCH (A {78}\r\n" + std::string(78, 'x') + ")\r\n", "100"},
      {"* 1 FETCH (A {40}\r\n" + x40 + " B {40}\r\n" + x40 + ")\r\n", "error: response too large"},
      {"* SEARCH " + std::string(120, '1'), "error: response too large"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      EXPECT_EQ(frame(c.data, chunk, small), c.expected) << c.data << " chunk " << chunk;
    }
  }
}

// A reader that drops a literal nobody wants: the response ends earlier in its buffer, and the
// dropped bytes still count toward the bound.
TEST(ResponseFramer, SkippedLiteralBytes) {
  Limits small;
  small.max_response = 100;
  ResponseFramer f(small);
  std::string buf = "* 1 FETCH (A {60}\r\n";
  auto step = f.next(buf);
  ASSERT_EQ(step.need, ResponseFramer::Need::Bytes);
  EXPECT_EQ(step.bytes, 60u);
  // skip says the reader dropped that many literal bytes from its buffer, so the next call asks
  // only for the 10 still owed.
  f.skip(50);
  EXPECT_EQ(f.next(buf).bytes, 10u);
  f.skip(10);
  std::string rest = buf + ")\r\n";
  ASSERT_EQ(f.next(rest).need, ResponseFramer::Need::Done);
  // The framed size is the 22 bytes left in the buffer, though 82 bytes counted toward the bound.
  EXPECT_EQ(f.size(), rest.size());

  // After reset the framer starts a new response. Here 19 + 60 skipped + 9 = 88, and the next
  // claim of 21 gives 109, which exceeds 100.
  f.reset();
  ASSERT_EQ(f.next(buf).need, ResponseFramer::Need::Bytes);
  f.skip(60);
  EXPECT_EQ(f.next(buf + " B {21}\r\n").need, ResponseFramer::Need::Error);
  EXPECT_EQ(f.error(), "response too large");
}

// NIL matches in any case. Atoms may start with a backslash or $. Quoted strings are unescaped,
// and literal data is kept verbatim, even CRLF and parentheses. Brackets make one atom of
// BODY[HEADER.FIELDS (FROM TO)], spaces included. A bare LF, extra spaces and UTF-8 bytes are
// accepted.
TEST(ParseArgs, GenericGrammar) {
  struct Case {
    std::string text;
    std::string tree;
  } cases[] = {
      {"\r\n", ""},
      {"NIL nil Nil\r\n", "N N N"},
      {"atom 123 \\Seen $Label\r\n", "A:atom A:123 A:\\Seen A:$Label"},
      {"\"quoted\" \"\" \"a\\\"b\\\\c\"\r\n", "Q:quoted Q: Q:a\"b\\c"},
      {"{3}\r\nabc {0}\r\n\r\n", "L:abc L:"},
      {"{4}\r\n(\r\n) x\r\n", "L:(\r\n) A:x"},
      {"(a (b c) ()) d\r\n", "(A:a (A:b A:c) ()) A:d"},
      {"(\\HasNoChildren) \"/\" INBOX\r\n", "(A:\\HasNoChildren) Q:/ A:INBOX"},
      {"(\\Noselect) NIL \"\"\r\n", "(A:\\Noselect) N Q:"},
      {"BODY[HEADER.FIELDS (FROM TO)] {2}\r\nhi\r\n", "A:BODY[HEADER.FIELDS (FROM TO)] L:hi"},
      {"BODY[]<0> NIL BODY[1.2.MIME] \"x\"\r\n", "A:BODY[]<0> N A:BODY[1.2.MIME] Q:x"},
      {"(UID 7 FLAGS (\\Seen))\r\n", "(A:UID A:7 A:FLAGS (A:\\Seen))"},
      {"  spaced   out \n", "A:spaced A:out"},
      {"\"caf\xc3\xa9\" 8bit\xc3\xa9\r\n", "Q:caf\xc3\xa9 A:8bit\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto r = parse_args(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(render(*r), c.tree) << c.text;
  }
}

TEST(ParseArgs, ListKeepsItsRawText) {
  auto r = parse_args("BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL) x\r\n");
  ASSERT_TRUE(r.ok());
  // A list's text keeps its parentheses and inner spacing exactly as sent, so a caller can reread
  // it later, as the BODYSTRUCTURE reader does.
  EXPECT_EQ((*r)[1].text, "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL)");
}

// The error texts are compared exactly, so changing a message breaks this test.
TEST(ParseArgs, RefusesMalformedInput) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a b", "missing line end"},
      {"(a b\r\n", "unterminated list"},
      {"a)\r\n", "unexpected ')'"},
      {"\"abc\r\n", "unterminated quoted string"},
      {"\"abc\\\r\n", "unterminated quoted string"},
      {"{5}\r\nab\r\n", "literal longer than the data"},
      {"{x}\r\n", "malformed literal"},
      {"{3}abc\r\n", "malformed literal"},
      {"{}\r\n", "malformed literal"},
      {"a\x01 b\r\n", "invalid character"},
      {"BODY[HEADER\r\n", "unterminated '['"},
      {"a\rb\r\n", "unexpected CR"},
      {"a\r\nb\r\n", "data after the line end"},
  };
  for (const auto& c : cases) {
    auto r = parse_args(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Depth 8 passes and depth 9 fails under max_depth 8. The 101 top-level atoms exceed max_args 100.
// With keep_deep_lists, the ninth-level list is stored as raw text, and the quoted "(" and the
// literal ")" inside it do not end it early. Walking items[0] seven times reaches the eighth-level
// list. Unbalanced input still fails with the usual errors.
TEST(ParseArgs, BoundsDepthAndCount) {
  Limits l;
  l.max_depth = 8;
  l.max_args = 100;
  std::string deep = std::string(9, '(') + std::string(9, ')') + "\r\n";
  EXPECT_EQ(parse_args(deep, l).error(), "lists nested too deeply");
  std::string ok_depth = std::string(8, '(') + std::string(8, ')') + "\r\n";
  EXPECT_TRUE(parse_args(ok_depth, l).ok());
  std::string many;
  for (int i = 0; i < 101; ++i) many += "x ";
  EXPECT_EQ(parse_args(many + "\r\n", l).error(), "too many arguments");
  // Default limits: a pathological nesting is refused, not a stack overflow.
  EXPECT_FALSE(parse_args(std::string(100000, '(') + "\r\n").ok());

  // Kept whole instead: the list at the limit holds one list of its text, without items.
  l.keep_deep_lists = true;
  auto kept = parse_args("((((((((a (b \"(\" {1}\r\n)) c)))))))) d\r\n", l);
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_EQ(kept->size(), 2u);
  const Arg* at = &(*kept)[0];
  for (int level = 1; level < 8; ++level) at = &at->items.at(0);
  ASSERT_EQ(at->items.size(), 3u);  // a, the list kept whole, c
  EXPECT_EQ(at->items[1].kind, Arg::Kind::List);
  EXPECT_EQ(at->items[1].text, "(b \"(\" {1}\r\n))");
  EXPECT_TRUE(at->items[1].items.empty());
  EXPECT_EQ((*kept)[1].text, "d");
  EXPECT_EQ(parse_args(std::string(9, '(') + std::string(8, ')') + "\r\n", l).error(),
            "unterminated list");
  EXPECT_EQ(parse_args(std::string(9, '(') + std::string(10, ')') + "\r\n", l).error(),
            "unexpected ')'");
}

// quote wraps its text in double quotes and escapes only backslash and double quote. is_safe_text
// refuses CR, LF and NUL, which quoting cannot carry, and accepts tab, quotes, backslashes and
// UTF-8.
TEST(Quoting, EscapesBackslashAndQuote) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  for (std::string bad : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3)})
    EXPECT_FALSE(is_safe_text(bad));
  EXPECT_TRUE(is_safe_text("caf\xc3\xa9 \t\"\\"));
}

}  // namespace
}  // namespace qo::imap
