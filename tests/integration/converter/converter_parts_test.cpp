// The converter's parts where a table shows the rule best: path parts, CSV cells, mboxrd quoting,
// HTML cleaning and what CSS refers to, bounded input lines; and an .ics export read back with
// libical.
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "converter_session.h"
#include "css_references.h"
#include "csv_format.h"
#include "file_text.h"
#include "html_charset.h"
#include "html_render.h"
#include "html_slices.h"
#include "mbox_format.h"
#include "message_document.h"
#include "message_facts.h"
#include "mime/html_reader.h"
#include "path_naming.h"
#include "records/base64.h"
#include "records/utf8.h"
#include "temp_dir.h"
#include "text_layout.h"
#include "text_lines.h"

// fontconfig keeps the fonts it has read for the life of the process (the text layout tests).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace qo::converter {
namespace {

namespace fs = std::filesystem;

TEST(SanitizePart, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"..", "__"},
      {".", "_"},
      {".hidden", "_hidden"},
      {"../x", "___x"},
      {"", "_"},
      {"a/b\\c", "a_b_c"},
      {std::string("n\0l", 3), "n_l"},
      {"tab\there\x7f", "tab_here_"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"a.b.", "a.b."},                // only leading dots change
      {"a\xc2\x85"
       "b\xc2\x9b"
       "c\xc2\xa0",
       "a_b_c\xc2\xa0"},  // C1 controls, not U+00A0
      // Bidirectional controls are left out, so no part of a name reads in another order.
      {"invoice\u202efdp.exe", "invoicefdp.exe"},
      {"a\u202ab\u202bc\u202cd\u202de", "abcde"},
      {"a\u2066b\u2067c\u2068d\u2069e", "abcde"},
      {"a\u200eb\u200fc\u061cd", "abcd"},
      {"\u202e\u202e", "_"},
      {"\u202e..", "__"},
      {"a\u200db\u200bc\u2060d", "a\u200db\u200bc\u2060d"},  // joiners are no bidi controls
      {"\u05e9\u05dc\u05d5\u05dd.txt", "\u05e9\u05dc\u05d5\u05dd.txt"},  // RTL letters kept
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_part(c.in), c.out) << c.in;
}

TEST(SanitizePart, LongTextsAreCutAtACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";  // 400 bytes
  std::string part = sanitize_part(accents, 255);
  EXPECT_EQ(part.size(), 254u);
  EXPECT_TRUE(utf8::is_valid(part));
  EXPECT_EQ(sanitize_part(accents, 255), part);  // the same text, the same name
  EXPECT_EQ(sanitize_part(std::string(300, 'x')).size(), kMaxNameBytes - kNameReserve);
}

TEST(FolderParts, SplitAtSlashes) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(folder_parts("INBOX/Sub"), (Parts{"INBOX", "Sub"}));
  EXPECT_EQ(folder_parts("../../x"), (Parts{"__", "__", "x"}));
  EXPECT_EQ(folder_parts("/a//b/"), (Parts{"a", "b"}));
  EXPECT_EQ(folder_parts("/"), (Parts{"_"}));
}

TEST(MessageBaseName, ALongSubjectKeepsTheDate) {
  NameFacts facts{std::string(400, 's'), std::string(100, 'f'), "2024-03-05"};
  for (auto c : {NamingConvention::SubjectDate, NamingConvention::FromSubjectDate}) {
    std::string name = message_base_name(c, facts);
    EXPECT_LE(name.size(), kMaxNameBytes - kNameReserve);
    EXPECT_TRUE(name.ends_with("_2024-03-05")) << name;
  }
  EXPECT_TRUE(message_base_name(NamingConvention::DateSubject, facts).starts_with("2024-03-05_"));
}

// A message file is named by the whole UTC day of its Date header.
TEST(MessageBaseName, DateIsTheWholeUtcDay) {
  struct Case {
    std::string date_header;
    std::string name;  // Date_Subject
  };
  const std::vector<Case> cases = {
      {"Tue, 05 Mar 2024 10:15:00 +0100", "2024-03-05_s"},
      {"Tue, 05 Mar 2024 23:30:00 -0500", "2024-03-06_s"},
      {"Thu, 01 Jan 1970 00:00:00 +1400", "1969-12-31_s"},
      {"Mon, 31 Dec 9999 23:59:59 -1200", "10000-01-01_s"},
      {"not a date", "No Date_s"},
  };
  for (const auto& c : cases) {
    MessageFacts m = read_message("Date: " + c.date_header + "\r\nSubject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(message_base_name(NamingConvention::DateSubject, name_facts(m)), c.name)
        << c.date_header;
  }
}

TEST(CsvCell, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=1+2", "'=1+2"},
      {"+49 30", "'+49 30"},
      {"-x", "'-x"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
      {"\t=1+2", "'\t=1+2"},
      {"\r=1+2", "\"'\r=1+2\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.out) << c.in;
  EXPECT_EQ(csv_row({"a", "b,c", ""}), "a,\"b,c\",\r\n");
}

TEST(MboxrdQuote, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"From x\n", ">From x\n"},
      {"a\nFrom b\r\n>From c\n>>From d\n", "a\n>From b\r\n>>From c\n>>>From d\n"},
      {" From x\nFrom\nFromage\n>From", " From x\nFrom\nFromage\n>From"},
      {"From ", ">From "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mboxrd_quote(c.in), c.out) << c.in;
  // Handed over in parts, cut anywhere (inside a ">" run, inside "From ", at an LF), the quoting
  // is the same.
  const std::string text = "From a\n>>From b\r\nFro\nFrom\n>\nx From c\n>From ";
  for (size_t part = 1; part <= text.size(); ++part) {
    MboxrdQuoter quoter;
    std::string out;
    for (size_t at = 0; at < text.size(); at += part) quoter.feed(text.substr(at, part), out);
    quoter.finish(out);
    EXPECT_EQ(out, mboxrd_quote(text)) << part;
  }
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      MboxrdQuoter quoter;
      std::string out;
      quoter.feed(c.in.substr(0, cut), out);
      quoter.feed(c.in.substr(cut), out);
      quoter.finish(out);
      EXPECT_EQ(out, c.out) << c.in << " cut at " << cut;
    }
  }
}

TEST(CleanHtml, RemovesWhatRunsOrLoads) {
  struct Case {
    std::string html;
    std::string kept;  // must appear in the cleaned body
    std::string gone;  // must not appear in styles or body
  };
  const std::vector<Case> cases = {
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>", "alert"},
      {"<p onclick=\"x()\" ONMOUSEOVER=y() class=k>t</p>", "<p class=\"k\">t</p>", "x()"},
      {"<img src=\"https://t.example/p.gif\" alt=a>", "<img alt=\"a\">", "t.example"},
      {"<img src=\" //t.example/p.gif\">", "<img>", "t.example"},
      {"<img src=\"cid:logo\">", "<img src=\"cid:logo\">", "zzz"},
      {"<img srcset=\"cid:logo 1x, https://t.example/p2.gif 2x\">", "<img>", "t.example"},
      {"<img srcset=\"data:image/gif;base64,R0lG 1x,//t.example/p.gif 2x\">", "<img>", "t.example"},
      {"<img srcset=\"cid:a 1x, cid:b 2x\">", "<img srcset=\"cid:a 1x, cid:b 2x\">", "zzz"},
      {"<a href=\"java\tscript:go()\">x</a>", "<a>x</a>", "go()"},
      {"<a href=\"https://example.org/\">x</a>", "<a href=\"https://example.org/\">x</a>", "zzz"},
      {"<div style=\"background:URL(http://t.example/b)\">s</div>", "<div>s</div>", "t.example"},
      {"<div style=\"background:image-set(&quot;http://t.example/b&quot; 1x)\">s</div>",
       "<div>s</div>", "t.example"},
      {"<style>p{background:-webkit-image-set('https://t.example/b' 1x)}</style><p>x</p>",
       "<p>x</p>", "t.example"},
      {"<style>@font-face{font-family:f;src:'https://f.example/f.woff'}</style><p>x</p>",
       "<p>x</p>", "f.example"},
      {"<p style=\"background:u\\rl(//t.example/b)\">x</p>", "<p>x</p>", "t.example"},
      {"<div style=\"background:url(cid:bg)\">s</div>",
       "<div style=\"background:url(cid:bg)\">s</div>", "zzz"},
      {"<iframe src=\"https://f.example\"></iframe><p>after</p>", "<p>after</p>", "f.example"},
      {"<head><link rel=stylesheet href=https://c.example/x.css><meta http-equiv=refresh "
       "content=\"0;url=https://r.example\"></head><p>x</p>",
       "<p>x</p>", ".example"},
      {"<style>@import 'https://c.example/x.css';</style><p>x</p>", "<p>x</p>", "c.example"},
      {"<svg><script>alert(2)</script></svg><p>x</p>", "<p>x</p>", "alert"},
      {"<!-- comment --><p>1 &lt; 2 &amp; \"q\"</p>", "<p>1 &lt; 2 &amp; &quot;q&quot;</p>",
       "comment"},
      {"<form action=\"https://s.example/\"><input formaction=https://s.example></form>",
       "<form><input></form>", "s.example"},
  };
  for (const auto& c : cases) {
    CleanHtml clean = clean_html(c.html);
    std::string all = clean.styles + clean.body;
    EXPECT_NE(clean.body.find(c.kept), std::string::npos) << c.html << " => " << clean.body;
    EXPECT_EQ(all.find(c.gone), std::string::npos) << c.html << " => " << all;
  }
  EXPECT_EQ(clean_html("<style>p{color:red}</style><p>x</p>").styles,
            "<style>p{color:red}</style>");
}

TEST(HtmlDeclaringUtf8, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"(<meta charset="iso-8859-1"><p>x)", R"(<meta charset="utf-8"><p>x)"},
      {"<META CHARSET=windows-1252>", "<META CHARSET=utf-8>"},
      {"<meta charset = 'koi8-r' />", "<meta charset = 'utf-8' />"},
      {R"(<meta http-equiv="Content-Type" content="text/html; charset=shift_jis">)",
       R"(<meta http-equiv="Content-Type" content="text/html; charset=utf-8">)"},
      {R"(<meta content="text/html;charset=GB2312" http-equiv=content-type>)",
       R"(<meta content="text/html;charset=utf-8" http-equiv=content-type>)"},
      // Two declarations, and text between them that only looks like one.
      {"<meta charset=latin1>charset=latin1<meta\ncharset=\"big5\">",
       "<meta charset=utf-8>charset=latin1<meta\ncharset=\"utf-8\">"},
      // What declares nothing stays as it is.
      {R"(<meta name="viewport" content="width=device-width">)",
       R"(<meta name="viewport" content="width=device-width">)"},
      {"<p>charset=iso-8859-1</p>", "<p>charset=iso-8859-1</p>"},
      {"<meta charset=\"\">", "<meta charset=\"\">"},
      {"<meta charset=iso-8859-1", "<meta charset=iso-8859-1"},  // a tag never closed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_declaring_utf8(c.in), c.out) << c.in;
}

TEST(CssReferences, Table) {
  struct Case {
    std::string css;
    bool outside;
  };
  const std::vector<Case> cases = {
      // Addresses of the message itself, and CSS that names no address at all.
      {"p{color:red;font-family:\"Segoe UI\",'Noto Sans'}", false},
      {"div{background:url(cid:bg@x)} i{background:URL( 'data:image/png;base64,AA' )}", false},
      {"b{background-image:image-set(\"cid:a\" 1x, url(data:,x) 2x)}", false},
      {"@font-face{font-family:x;src:local(\"Arial\"),url(data:font/woff2;base64,AA)"
       " format(\"woff2\")}",
       false},
      {"p:before{content:\"http://shown.example/\";quotes:'\"' '\"'}", false},
      {"p{width:1url(http://x.example/)}", false},  // a unit, not a function
      {"a[href^=\"http:\"]{color:blue}", false},
      {"p{background:url(\"\\64 ata:,x\")}", false},
      // Plain references.
      {"p{background:url(http://t.example/a.png)}", true},
      {"p{background:url(\"//t.example/a.png\")}", true},
      {"p{background:url(a.png)}", true},  // relative: it would load beside the page
      {"p{background:url()}", true},
      {"@import 'https://c.example/x.css';", true},
      {"@media print{@IMPORT url(x.css);}", true},
      // Addresses in functions that take them without url().
      {"p{background:image-set('http://t.example/a.png' 1x)}", true},
      {"p{background:-webkit-image-set(\"https://t.example/a.png\" 2x)}", true},
      {"p{background:image-set(type(\"image/png\") \"//t.example/a\")}", true},
      {"p{background:image(\"https://t.example/a.png\")}", true},
      {"p{background:src(\"https://t.example/a.png\")}", true},
      {"@font-face{font-family:x;src:\"https://f.example/x.woff\"}", true},
      {"@font-face{font-family:x;src:local(a),url(https://f.example/x.woff)}", true},
      {"p{--a:'https://t.example/a';background:image-set(var(--a) 1x)}", true},
      {"@font-face{src:var(--a)}", true},
      // Escaped spellings, malformed forms and comments inside names.
      {"p{background:u\\rl(http://t.example/a)}", true},
      {"p{background:\\75 rl(http://t.example/a)}", true},
      {"p{background:\\000075RL(http://t.example/a)}", true},
      {"p{background:url(http://t.example/\\29 a)}", true},
      {"p{background:url(http://t.example/a b)}", true},  // malformed, still not shown
      {"@\\69mport 'x.css';", true},
      {"p{background:ur/**/l(http://t.example/a)}", true},
      {"p{width:exp/**/ression(alert(1))}", true},
      {"p{width:EXPRESSION(alert(1))}", true},
      {"@im/* */port 'x.css';", true},
      {"p{content:\"/*\"}b{background:ur/**/l(http://t.example/a)}", true},
      {"p{color:red}/* url(http://t.example/a) */", false},
      {"p{content:\"url(http://t.example/a)\"}", false},
      {"p{content:\"/*\";background:url(cid:a)}/*\"*/", false},
      {"p{background:url(http://t.example/a", true},  // cut off at the end
  };
  for (const auto& c : cases) EXPECT_EQ(css_refers_outside(c.css), c.outside) << c.css;
}

TEST(CleanHtml, DeepNesting) {
  auto nested = [](int depth) {
    std::string html;
    for (int i = 0; i < depth; ++i) html += "<span>";
    return html + "deep<script>x()</script>";
  };
  // Deeper than the walk goes: the innermost content is left out.
  EXPECT_EQ(clean_html(nested(500)).body.find("deep"), std::string::npos);
  // Deeper than the parser is given: the source is shown as escaped text, nothing is parsed.
  CleanHtml shown = clean_html(nested(20000));
  EXPECT_TRUE(shown.body.starts_with("<pre>&lt;span&gt;&lt;span&gt;")) << shown.body.substr(0, 40);
  EXPECT_EQ(shown.body.find("<span"), std::string::npos);
  EXPECT_EQ(shown.body.find("<script"), std::string::npos);
  // Elements the parser closes by itself do not count as nesting.
  std::string paragraphs;
  for (int i = 0; i < 5000; ++i) paragraphs += "<p>x<li>y";
  EXPECT_NE(clean_html(paragraphs).body.find("<p>x</p>"), std::string::npos);
}

TEST(CleanHtml, TablesNestedPastTheLimitAreWrittenAsBlocks) {
  const std::string inner =
      "<table class=\"i\"><colgroup><col width=\"9\"></colgroup><caption>c</caption>"
      "<tr><th>h</th></tr><tr><td>x<table><tr><td>y</td></tr></table></td></tr></table>";
  const std::string html = "<table><tr><td>" + inner + "</td></tr></table><table><tr><td>z";
  EXPECT_EQ(clean_html(html, 1).body,
            "<table><tbody><tr><td><div class=\"i\"><div>c</div><div><div><div>h</div></div>"
            "<div><div>x<div><div><div><div>y</div></div></div></div></div></div></div></div>"
            "</td></tr></tbody></table><table><tbody><tr><td>z</td></tr></tbody></table>");
  EXPECT_EQ(clean_html(html).body, clean_html(html, 3).body);
  EXPECT_NE(clean_html(html).body.find("<table class=\"i\"><colgroup>"), std::string::npos);
}

TEST(CleanHtml, TagNamesReadAlikeInEveryLocale) {
  // "<p\xE9>" is an element of its own to the parser, and one that nests, whatever the locale
  // says of the byte 0xE9.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  std::string html;
  for (size_t i = 0; i <= kMaxHtmlNesting; ++i) html += "<p\xE9>";
  html += "deep";
  EXPECT_TRUE(clean_html(html).body.starts_with("<pre>&lt;p\xE9&gt;&lt;p"));
  EXPECT_EQ(html_to_text(html), html);
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(HtmlToText, Table) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>one</p><p>two</p>", "one\n\ntwo"},
      {"a<br>b", "a\nb"},
      {"<ul><li>x</li><li>y</li></ul>", "- x\n- y"},
      {"<p>  lots   of\n space </p>", "lots of space"},
      {"<style>p{}</style><script>s()</script><p>t</p>", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// A document with one table of `rows` rows ("r0", "r1", ...), `per_group` rows to a <tbody>,
// the first cell of the rows in `spans` spanning the rows given.
std::string table_document(size_t rows, size_t per_group, const std::map<size_t, int>& spans = {}) {
  std::string html = "<html><head><style>td{padding:0}</style></head><body><div><table><tbody>";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0 && i % per_group == 0) html += "</tbody><tbody>";
    auto span = spans.find(i);
    html += span == spans.end() ? "<tr><td>"
                                : "<tr><td rowspan=\"" + std::to_string(span->second) + "\">";
    html += "r" + std::to_string(i) + "</td></tr>";
  }
  return html + "</tbody></table></div></body></html>";
}

// The row numbers a piece holds, in order.
std::vector<size_t> rows_of(const std::string& piece) {
  std::vector<size_t> rows;
  static const std::regex row(">r([0-9]+)<");
  for (auto it = std::sregex_iterator(piece.begin(), piece.end(), row);
       it != std::sregex_iterator(); ++it)
    rows.push_back(std::stoul((*it)[1]));
  return rows;
}

TEST(HtmlSlices, PiecesStartAtTheRowsTheRulesAllow) {
  struct Case {
    const char* what;
    std::string document;
    std::vector<size_t> starts;  // the first row of each piece; none: not parted
  };
  const std::vector<Case> cases = {
      {"a table too short to part", table_document(kLongTableRows - 1, 100000), {}},
      {"a long table", table_document(2500, 100000), {0, 1000, 2000}},
      {"a cell spanning the row a piece would start with",
       table_document(2500, 100000, {{999, 2}, {1998, 4}}),
       {0, 1002, 2002}},
      {"a span that never ends a long while", table_document(4500, 100000, {{1, 4400}}), {0, 4000}},
      // Only the first, third, ... row of a group starts a piece: groups of 3 rows.
      {"rows in short groups", table_document(2500, 3), {0, 1001, 2001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<HtmlSlices> slices = HtmlSlices::find(c.document);
    ASSERT_EQ(slices.has_value(), !c.starts.empty());
    if (!slices) continue;
    ASSERT_EQ(slices->size(), c.starts.size());
    size_t rows = rows_of(c.document).size();
    for (size_t i = 0; i < c.starts.size(); ++i) {
      std::string piece = slices->piece(i);
      // the rows from its first to the first of the next piece, which is marked
      size_t end = i + 1 < c.starts.size() ? c.starts[i + 1] + 1 : rows;
      std::vector<size_t> expected(end - c.starts[i]);
      std::iota(expected.begin(), expected.end(), c.starts[i]);
      EXPECT_EQ(rows_of(piece), expected) << i;
      EXPECT_TRUE(piece.starts_with("<html><head><style>td{padding:0}</style></head><body>"));
      EXPECT_EQ(piece.find("<tr data-qo-cut=\"first\">") != std::string::npos, i > 0);
      EXPECT_EQ(piece.find("<tr data-qo-cut=\"next\">") != std::string::npos,
                i + 1 < c.starts.size());
      EXPECT_TRUE(piece.ends_with("</table></div></body></html>"))
          << piece.substr(piece.size() - 60);
    }
  }
}

// Every script mail is written in finds a font through fontconfig's fallback, in every family the
// renderings ask for, so PDF and PNG never show a character as an empty box (pango counts the
// characters no font could draw).
TEST(TextLayout, EveryScriptFindsAFont) {
  const std::vector<std::string> samples = {
      "会議の議事録について 見積書（２０２４年度）",  // Japanese, full-width digits
      "关于下周项目进度的报告 季度財務報表",          // Chinese, simplified and traditional
      "𠮷野家",                                       // CJK outside the basic plane
      "회의 일정 안내 다음 주",                       // Korean
      "اجتماع الفريق غدا الاجتماع في الساعة",         // Arabic
      "שלום לכולם הדוח השנתי",                        // Hebrew
      "नमस्ते, बैठक की सूचना प्रतिक्रिया",                  // Devanagari
      "สวัสดีครับ เรื่องการประชุม ขอบคุณ",                   // Thai
      "Привет, отчёт Καλημέρα σας Tiếng Việt",        // Cyrillic, Greek, Vietnamese
      "Cafe\u0301 Zoe\u0308 na\u0308ive",             // combining marks
      "🎉 🎂 👍🏽 👨‍👩‍👧 🇯🇵 🍣 😀",  // emoji and their sequences
  };
  for (const char* family : {"sans-serif", "serif", "monospace"}) {
    Font font = make_font(family, 14);
    for (const auto& text : samples) {
      Layout layout = make_layout(text, font.get(), 400);
      EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout.get()), 0) << family << ": " << text;
    }
  }
}

// A line as a layout sets it: its text, where it starts across and how wide it is, and its top,
// baseline and bottom (pango units from the top of the whole text).
struct SetLine {
  std::string text;
  int x;
  int width;
  int top;
  int baseline;
  int bottom;
  bool operator==(const SetLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SetLine& l) {
  return out << "\"" << l.text.substr(0, 40) << "\" (" << l.text.size() << " bytes) x " << l.x
             << " width " << l.width << " top " << l.top << " baseline " << l.baseline << " bottom "
             << l.bottom;
}

// Appends the first `count` lines of `layout`, set `top` pango units down.
void append_lines(PangoLayout* layout, int count, int top, std::vector<SetLine>& out) {
  const char* text = pango_layout_get_text(layout);
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  for (int n = 0; n < count; ++n, pango_layout_iter_next_line(iter)) {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    int line_top = 0, line_bottom = 0;
    pango_layout_iter_get_line_yrange(iter, &line_top, &line_bottom);
    out.push_back({std::string(text + line->start_index, line->length), logical.x, logical.width,
                   top + line_top, top + pango_layout_iter_get_baseline(iter), top + line_bottom});
  }
  pango_layout_iter_free(iter);
}

std::vector<SetLine> lines_of(PangoLayout* layout) {
  std::vector<SetLine> lines;
  append_lines(layout, pango_layout_get_line_count(layout), 0, lines);
  return lines;
}

// The pieces' lines, each piece set below the lines of the one before.
std::vector<SetLine> lines_of(const std::vector<WrappedPiece>& pieces) {
  std::vector<SetLine> lines;
  for (const WrappedPiece& piece : pieces)
    append_lines(piece.layout.get(), piece.lines, lines.empty() ? 0 : lines.back().bottom, lines);
  return lines;
}

std::string repeated(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A text set in pieces shows the lines the whole text set as one layout shows, at the same places:
// wrapped at the same points, in the direction each line takes in the whole text (a line without a
// letter that sets one takes the direction of the line before), aligned alike.
TEST(TextLayout, LongLinesSetInPiecesWrapAsTheWholeText) {
  struct Case {
    const char* what;
    std::string text;
    size_t pieces;  // at least; 1: exactly
  };
  const std::string latin = repeated("Lorem ipsum dolor sit amet, consectetur adipiscing. ", 100);
  const std::string arabic = repeated("اجتماع الفريق غدا ", 250);
  const std::vector<Case> cases = {
      {"short lines", "Dear all,\n\n" + repeated("a line of a letter\n", 300), 1},
      {"words", latin, 2},
      {"one word", repeated("abcdefghij", 600), 2},
      {"blanks at the wraps", repeated("word    ", 800), 2},
      {"Hebrew words", repeated("שלום לכולם הדוח השנתי ", 250), 2},
      {"a neutral start longer than a piece, then Arabic", repeated("1234 ", 300) + arabic, 2},
      {"Chinese", repeated("关于下周项目进度的报告", 250), 2},
      {"scripts mixed", repeated("report שלום לכולם 2024, اجتماع (Q3) ", 150), 2},
      {"emoji sequences", repeated("👨‍👩‍👧 🎉👍🏽 ", 400), 2},
      {"short lines around long ones, some without letters",
       "שלום\n12345\n" + latin + "\n-- 42\n" + arabic + "\n7\n\nend\n" + latin + "\n", 6},
      {"only lines without letters after a right-to-left one", arabic + "\n42\n-- \n", 3},
  };
  Font font = make_font("sans-serif", 14);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WrappedPiece> pieces = make_wrapped_pieces(c.text, font.get(), 600);
    if (c.pieces == 1) {
      EXPECT_EQ(pieces.size(), 1u);
    } else {
      EXPECT_GE(pieces.size(), c.pieces);
    }
    Layout whole = make_layout(c.text, font.get(), 600);
    const std::vector<SetLine> expected = lines_of(whole.get()), set = lines_of(pieces);
    ASSERT_EQ(set.size(), expected.size());
    for (size_t i = 0; i < set.size(); ++i) ASSERT_EQ(set[i], expected[i]) << "line " << i;
  }
}

// A line far longer than one layout can hold (pango sets nothing of a paragraph past some 270 kB)
// is set whole, each of its lines within the width: words, one word, and characters that take no
// room (no piece of them fills a line).
TEST(TextLayout, LineOfHundredsOfKilobytesIsSetWhole) {
  const std::vector<std::string> texts = {repeated("lorem ipsum dolor sit amet ", 12'000),
                                          repeated("abcdefghij", 30'000),
                                          repeated("\u200B", 100'000)};
  Font font = make_font("sans-serif", 14);
  for (const auto& text : texts) {
    std::string joined;
    for (const SetLine& line : lines_of(make_wrapped_pieces(text, font.get(), 600))) {
      joined += line.text;
      ASSERT_LE(line.x + line.width, 600 * PANGO_SCALE) << line;
    }
    EXPECT_TRUE(joined == text) << joined.size() << " of " << text.size() << " bytes";
  }
}

// A pipe that holds `text` and then ends.
int pipe_with(const std::string& text) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  return fds[0];
}

TEST(TextLines, AreTheWholeTextsLinesWhereverItsStretchesEnd) {
  const std::string texts[] = {"",
                               "\r\n\n",
                               "one line",
                               "a\r\nb\r\n",
                               "\n\nafter two\n\n",
                               "a\r\r\nb\rc",
                               " \n",
                               "x\n\r\n\r\ny\r\n\r\n",
                               "\t\n\n\nlast"};
  for (const std::string& text : texts) {
    const std::vector<std::string> whole = body_lines(text);
    // Cut once at every place, and into stretches of one byte.
    for (size_t cut = 0; cut <= text.size() + 1; ++cut) {
      std::vector<std::string> got;
      TextLines lines([&got](std::string_view line) { got.emplace_back(line); });
      if (cut <= text.size()) {
        lines.add(std::string_view(text).substr(0, cut));
        lines.add(std::string_view(text).substr(cut));
      } else {
        for (char c : text) lines.add(std::string_view(&c, 1));
      }
      lines.finish();
      EXPECT_EQ(got, whole) << testing::PrintToString(text) << " cut at " << cut;
    }
  }
}

TEST(LineReader, BoundsEveryLine) {
  int fd = pipe_with("short\r\n" + std::string(40, 'x') + "\nexact-10!!\n\nlast");
  LineReader reader(fd, 10);
  std::string line;
  using K = LineReader::Kind;
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "short");
  EXPECT_EQ(reader.next(line), K::TooLong);
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "exact-10!!");
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(reader.next(line), K::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(reader.next(line), K::End);
  close(fd);
}

// A descriptor reading `text` from a file (no pipe, so any size fits).
int file_with(const std::string& text) {
  std::FILE* f = std::tmpfile();
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fflush(f);
  int fd = dup(fileno(f));
  std::fclose(f);
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// A request as text, for comparing two readings of a line.
std::string describe(const Result<Request>& r) {
  if (!r) return "error: " + r.error();
  if (auto* c = std::get_if<ConvertRequest>(&*r))
    return "convert " + c->folder + " " + base64::encode(c->message);
  if (auto* i = std::get_if<InitRequest>(&*r)) return "init " + i->format + " " + i->output_path;
  if (auto* bad = std::get_if<InvalidInit>(&*r)) return "invalid init: " + bad->error;
  return "done";
}

std::string bytes_of(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  return out;
}

// The Base64 text decoded while the line is read gives the same request (or error) as the whole
// line read at once, and a plain Base64 text is never held in the line.
TEST(LineReader, DecodedMessageReadsAsTheWholeLine) {
  const std::string big = base64::encode(bytes_of(300'001));   // past several read chunks
  const std::string even = base64::encode(bytes_of(201'000));  // no padding
  auto convert = [](const std::string& value, const std::string& rest = ",\"folder\":\"F\"}") {
    return "{\"action\":\"convert\",\"emlBase64\":\"" + value + "\"" + rest;
  };
  struct Case {
    std::string line;
    bool streamed;  // the Base64 text is not held in the line
  };
  const std::vector<Case> cases = {
      {convert(big), true},
      {convert("QUJD"), true},
      {convert("QUI="), true},
      {convert("QQ=="), true},
      {convert(""), true},
      {"{ \"action\" : \"convert\" , \"emlBase64\" : \"QUJD\" , \"folder\" : \"F\" }", true},
      {convert("QUJ"), false},
      {convert("QQ==QUJD"), false},
      {convert("Q==="), false},
      {convert("=QUJ"), false},
      {convert(big + "A"), false},
      {convert("QUJD\\/A=="), false},
      {convert("QU\\u0042D"), false},
      {convert("QUJDRA=\\u003d"), false},
      {convert(even + "\\u0041AAA"), false},
      {convert(even + "\\u0041AA"), false},
      {convert("QUJD\\n"), false},
      {convert("QU\x01JD"), false},
      {convert("QUJD\xC3\xA9"), false},
      {convert("QUJD\xC3"), false},
      {convert("QUJD\\x"), false},
      {convert("QUJD", ""), false},
      {"{\"action\":\"convert\",\"emlBase64\":\"QUJD", false},
      {convert("QUJD") + "\r", true},
      {convert("QUJD\r"), false},
      {convert("QUJD", ",\"emlBase64\":\"REVG\",\"folder\":\"F\"}"), true},
      {convert("QUJD", ",\"emlBase64\":\"RE\\u0056G\",\"folder\":\"F\"}"), false},
      {convert("RE\\u0056G", ",\"emlBase64\":\"QUJD\",\"folder\":\"F\"}"), false},
      {convert("QUJD", ",\"emlBase64\":\"\",\"folder\":\"F\"}"), true},
      {"{\"action\":\"convert\",\"x\":{\"emlBase64\":\"QUJD\"},\"emlBase64\":\"\",\"folder\":"
       "\"F\"}",
       false},
      {"{\"action\":\"convert\",\"x\":[\"emlBase64\",\"QUJD\"],\"emlBase64\":\"REVG\",\"folder\":"
       "\"F\"}",
       false},
      {"{\"action\":\"convert\",\"emlBase\\u0036\\u0034\":\"QUJD\",\"folder\":\"F\"}", false},
      {"{\"action\":\"convert\",\"folder\":\"emlBase64\",\"emlBase64\":\"QUJD\"}", true},
      {"{\"action\":\"convert\",\"emlBase64\":\"QUJD\",\"folder\":7}", true},
      {"{\"action\":\"init\",\"format\":\"eml\",\"outputPath\":\"/o\",\"emlBase64\":\"QUJD\"}",
       true},
      {"{\"action\":\"done\",\"emlBase64\":\"QUJD\"}", true},
      {"[\"emlBase64\",\"QUJD\"]", false},
      {"{\"emlBase64\":\"QUJD\"}{\"action\":\"convert\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    std::string whole = c.line;
    if (!whole.empty() && whole.back() == '\r') whole.pop_back();
    std::string expected = describe(parse_request(whole));
    int fd = file_with(c.line + "\n" + "{\"action\":\"done\"}\n");
    LineReader reader(fd);
    std::string line;
    std::string message = "left over";
    ASSERT_EQ(reader.next(line, &message), LineReader::Kind::Line);
    EXPECT_EQ(describe(parse_request(line, &message)), expected);
    if (c.streamed) {
      EXPECT_EQ(line.find("QUJD"), std::string::npos) << line;
    }
    EXPECT_LT(line.size(), c.streamed ? size_t{200} : c.line.size() + 2);
    ASSERT_EQ(reader.next(line, &message), LineReader::Kind::Line);
    EXPECT_EQ(message, "");
    EXPECT_EQ(describe(parse_request(line, &message)), "done");
    EXPECT_EQ(reader.next(line, &message), LineReader::Kind::End);
    close(fd);
  }
}

TEST(LineReader, BoundCountsTheDecodedText) {
  const std::string value = base64::encode(bytes_of(300));
  const std::string line =
      "{\"action\":\"convert\",\"emlBase64\":\"" + value + "\",\"folder\":\"F\"}";
  for (size_t bound : {line.size() - 1, line.size()}) {
    int fd = file_with(line + "\n" + "short\n");
    LineReader reader(fd, bound);
    std::string text;
    std::string message;
    bool fits = bound == line.size();
    EXPECT_EQ(reader.next(text, &message),
              fits ? LineReader::Kind::Line : LineReader::Kind::TooLong);
    EXPECT_EQ(message, fits ? bytes_of(300) : "");
    EXPECT_EQ(reader.next(text, &message), LineReader::Kind::Line);
    EXPECT_EQ(text, "short");
    close(fd);
  }
}

// A message that goes to a file while its line is read is not held, so its Base64 text does not
// count against the line bound; the rest of the line does, and so does a value that turns out not
// to be plain Base64 after it went to the file (it would have to be held whole).
TEST(LineReader, TextDecodedIntoAFileIsNotHeld) {
  const test::TempDir temp("line-reader");
  const fs::path& dir = temp.path();
  const std::string message = bytes_of(30'000);
  const std::string value = base64::encode(message);
  auto convert = [](const std::string& v) {
    return "{\"action\":\"convert\",\"emlBase64\":\"" + v + "\",\"folder\":\"F\"}";
  };
  struct Case {
    std::string name;
    std::string line;
    size_t spill_above;
    LineReader::Kind kind;
  };
  const std::vector<Case> cases = {
      {"in a file", convert(value), 1000, LineReader::Kind::Line},
      {"held in memory", convert(value), 100'000, LineReader::Kind::TooLong},
      {"in a file, then not Base64", convert(value + "\\u0041"), 1000, LineReader::Kind::TooLong},
      {"in a file, folder too long", convert(value) + std::string(20'000, ' '), 1000,
       LineReader::Kind::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = file_with(c.line + "\nshort\n");
    LineReader reader(fd, 10'000);
    MessageSpool spool;
    spool.spill_into(dir, c.spill_above);
    std::string line;
    ASSERT_EQ(reader.next(line, &spool), c.kind);
    if (c.kind == LineReader::Kind::Line) {
      auto file = spool.take_file();
      ASSERT_TRUE(file) << file.error();
      EXPECT_EQ(file->read_all(), message);
      EXPECT_EQ(describe(parse_request(line, &spool.memory())), "convert F ");
    }
    EXPECT_EQ(reader.next(line, &spool), LineReader::Kind::Line);
    EXPECT_EQ(line, "short");
    close(fd);
  }
}

// A mapped message lets go of its own pages only: what it lets go of is read again from its file,
// and bytes that are not its own (a stretch beside it, or reaching past its end) are left alone.
TEST(MappedMessage, LetsGoOfItsOwnPagesOnly) {
  const test::TempDir temp("mapped-message");
  const std::string message = bytes_of(7 * 4096 + 123);
  MessageSpool spool;
  spool.spill_into(temp.path(), 100);
  spool.append(message);
  auto mapped = spool.take_mapped();
  ASSERT_TRUE(mapped) << mapped.error();
  const MappedMessage& m = **mapped;
  const std::string beside = bytes_of(5 * 4096);
  const std::string_view all = m.bytes();
  const std::string_view stretches[] = {all,
                                        all.substr(1, 3 * 4096),
                                        all.substr(5000),
                                        all.substr(0, 0),
                                        beside,
                                        std::string_view(all.data() + 4096, all.size())};
  for (std::string_view s : stretches) m.let_go(s);
  EXPECT_EQ(m.bytes(), message);
  EXPECT_EQ(beside, bytes_of(5 * 4096));
}

using test::read_file;

std::string convert_line(const std::string& folder, const std::string& message) {
  return "{\"action\":\"convert\",\"emlBase64\":\"" + base64::encode(message) + "\",\"folder\":\"" +
         folder + "\"}\n";
}

// Runs the converter over `input`; returns its status lines.
std::vector<std::string> run_over(const std::string& input, size_t max_line = kMaxLineBytes) {
  std::FILE* out = std::tmpfile();
  StatusWriter status(out);
  int fd = pipe_with(input);
  EXPECT_EQ(run_converter(fd, status, max_line), 0);
  close(fd);
  std::rewind(out);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
  std::fclose(out);
  return lines;
}

// The lines other than the answers to the init line and the outcome of each message.
std::vector<std::string> without_outcomes(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& line) {
    for (const char* status : {"accepted", "written", "held", "failed", "finished"})
      if (line.starts_with(std::string("{\"status\":\"") + status + "\"")) return true;
    return false;
  });
  return lines;
}

class ConverterRunTest : public ::testing::Test {
 protected:
  std::string init(const std::string& format) const {
    return "{\"action\":\"init\",\"format\":\"" + format + "\",\"outputPath\":\"" + dir_.string() +
           "\"}\n";
  }
  test::TempDir temp_{"converter-parts"};
  fs::path dir_ = temp_.path();
};

TEST_F(ConverterRunTest, OverlongLineIsAnsweredAndTheNextOneRead) {
  std::string fixtures = QO_CONVERTER_FIXTURES;
  std::string message = read_file(fixtures + "/messages/plain.eml");
  std::string convert = convert_line("INBOX", message);
  std::vector<std::string> status = run_over(init("mbox") + std::string(convert.size() + 1, 'x') +
                                                 "\n" + convert + "{\"action\": \"done\"}\n",
                                             convert.size());
  const std::string skipped =
      "Input line longer than " + std::to_string(convert.size()) + " bytes skipped";
  EXPECT_EQ(status, (std::vector<std::string>{
                        "{\"status\":\"ready\"}\n", "{\"status\":\"accepted\"}\n",
                        "{\"status\":\"error\",\"message\":\"" + skipped + "\"}\n",
                        "{\"status\":\"failed\",\"seq\":1,\"message\":\"" + skipped + "\"}\n",
                        "{\"status\":\"held\",\"seq\":2}\n", "{\"status\":\"written\",\"seq\":2}\n",
                        "{\"status\":\"finished\",\"written\":1,\"failed\":1}\n"}));
  EXPECT_TRUE(fs::exists(dir_ / "INBOX.mbox"));
}

// Each message is written from its own bytes only, whatever the size of the one before it.
TEST_F(ConverterRunTest, MessagesOfEverySizeAreWrittenUnchanged) {
  const std::string head =
      "From: A <a@example.org>\r\nSubject: S\r\nDate: Tue, 5 Mar 2024 10:15:00 +0000\r\n\r\n";
  const std::vector<std::string> messages = {head + std::string(400'000, 'b') + "\r\n",
                                             head + "From me\r\nshort\r\n", head};
  for (const char* format : {"eml", "mbox"}) {
    SCOPED_TRACE(format);
    fs::remove_all(dir_);
    std::string input = init(format);
    for (const auto& m : messages) input += convert_line("INBOX", m);
    int fd = file_with(input + "{\"action\": \"done\"}\n");
    std::FILE* out = std::tmpfile();
    StatusWriter status(out);
    EXPECT_EQ(run_converter(fd, status), 0);
    close(fd);
    std::fclose(out);
    if (std::string(format) == "eml") {
      EXPECT_EQ(read_file(dir_ / "INBOX" / "S.eml"), messages[0]);
      EXPECT_EQ(read_file(dir_ / "INBOX" / "S (2).eml"), messages[1]);
      EXPECT_EQ(read_file(dir_ / "INBOX" / "S (3).eml"), messages[2]);
    } else {
      const std::string from = "From a@example.org Tue Mar  5 10:15:00 2024\n";
      EXPECT_EQ(read_file(dir_ / "INBOX.mbox"), from + messages[0] + "\n" + from + head +
                                                    ">From me\r\nshort\r\n\n" + from + head + "\n");
    }
  }
}

// A message past the size held in memory goes to a file while its line is read, and every format
// writes it, also when its line is longer than the line bound: eml, emlx, mbox and Thunderbird from
// that file, the others from the message read back whole. The mbox quoting and the emlx framing
// hold across the parts the file is read in.
TEST_F(ConverterRunTest, LargeMessagesAreWrittenFromAFile) {
  const std::string head =
      "From: A <a@example.org>\r\nSubject: S\r\nDate: Tue, 5 Mar 2024 10:15:00 +0000\r\n\r\n";
  std::string message = head;
  for (size_t part_end : {size_t{1} << 20, size_t{2} << 20}) {  // "From " across a part's end
    message += std::string(part_end - 3 - message.size(), 'x') + "\n";
    message += ">From the middle\r\n";
  }
  message += std::string((5 << 19) - message.size() - 2, 'y') + "\r\n";  // 2.5 MiB
  const size_t max_line = 3 << 20;  // below the message's Base64 text
  struct Case {
    const char* format;
    const char* outcome;
  };
  for (const Case& c :
       {Case{"eml", "written"}, Case{"emlx", "written"}, Case{"mbox", "written"},
        Case{"thunderbird", "written"}, Case{"txt", "written"}, Case{"pst", "written"}}) {
    SCOPED_TRACE(c.format);
    fs::remove_all(dir_);
    int fd =
        file_with(init(c.format) + convert_line("INBOX", message) + "{\"action\": \"done\"}\n");
    std::FILE* out = std::tmpfile();
    StatusWriter status(out);
    EXPECT_EQ(run_converter(fd, status, max_line), 0);
    close(fd);
    std::rewind(out);
    std::string lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out)) lines += buf;
    std::fclose(out);
    EXPECT_NE(lines.find(std::string("{\"status\":\"") + c.outcome + "\",\"seq\":1"),
              std::string::npos)
        << lines;
    if (std::string(c.format) == "eml") {
      EXPECT_EQ(read_file(dir_ / "INBOX" / "S.eml"), message);
    }
    if (std::string(c.format) == "emlx") {
      const std::string emlx = read_file(dir_ / "INBOX" / "S.emlx");
      const std::string framed = std::to_string(message.size()) + "\n" + message + "<?xml";
      EXPECT_EQ(emlx.substr(0, framed.size()), framed);
      EXPECT_TRUE(emlx.ends_with("<string>S</string>\n</dict>\n</plist>\n"));
    }
    if (std::string(c.format) == "txt") {
      EXPECT_NE(read_file(dir_ / "INBOX" / "S.txt").find(">From the middle"), std::string::npos);
    }
    const std::string entry =
        "From a@example.org Tue Mar  5 10:15:00 2024\n" + mboxrd_quote(message) + "\n";
    if (std::string(c.format) == "mbox") {
      EXPECT_EQ(read_file(dir_ / "INBOX.mbox"), entry);
    }
    if (std::string(c.format) == "thunderbird") {
      EXPECT_EQ(read_file(dir_ / "Mail" / "Local Folders" / "Migration_Export.sbd" / "INBOX"),
                entry);
    }
    std::vector<std::string> left;  // no temporary file stays behind
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".qo-partial")) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// A message folder changed between two messages is made and checked again for the next one.
TEST_F(ConverterRunTest, MessageFolderChangedDuringTheRunIsCheckedAgain) {
  const fs::path outside = dir_.string() + "-outside";
  struct Case {
    const char* name;
    std::function<void(const fs::path& inbox)> change;
    bool written;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& inbox) { fs::remove_all(inbox); }, true},
      {"link out",
       [&](const fs::path& inbox) {
         fs::remove_all(inbox);
         fs::create_directories(outside);
         fs::create_directory_symlink(outside, inbox);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::remove_all(outside);
    InitRequest init_request{.format = "eml", .output_path = dir_.string()};
    auto writer = make_writer(init_request, [](std::string_view) {});
    ASSERT_TRUE(writer);
    MessageFacts message = read_message("Subject: S\r\n\r\nbody\r\n");
    ASSERT_TRUE((*writer)->write("INBOX", message));
    c.change(dir_ / "INBOX");
    Status second = (*writer)->write("INBOX", message);
    EXPECT_EQ(static_cast<bool>(second), c.written);
    if (!c.written) {
      EXPECT_NE(second.error().find("leaves the output path"), std::string::npos) << second.error();
      EXPECT_TRUE(fs::is_empty(outside));
    } else {
      EXPECT_EQ(read_file(dir_ / "INBOX" / "S.eml"), message.raw);
    }
  }
  fs::remove_all(outside);
}

TEST_F(ConverterRunTest, LineNestedPastTheDepthLimitIsRefusedBeforeItIsRead) {
  const size_t depth = 1000;  // past the limit, and small enough for the pipe
  std::string deep = "{\"action\":" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  std::vector<std::string> status = run_over(deep + init("mbox"));
  EXPECT_EQ(status, (std::vector<std::string>{
                        "{\"status\":\"ready\"}\n",
                        "{\"status\":\"error\",\"message\":\"Invalid input line: not a JSON "
                        "object\"}\n",
                        "{\"status\":\"accepted\"}\n"}));
}

int count_components(icalcomponent* cal, icalcomponent_kind kind) {
  int n = 0;
  for (icalcomponent* c = icalcomponent_get_first_component(cal, kind); c;
       c = icalcomponent_get_next_component(cal, kind))
    ++n;
  return n;
}

TEST_F(ConverterRunTest, IcsReadsBackWithLibical) {
  std::string fixtures = QO_CONVERTER_FIXTURES;
  std::string invitation = read_file(fixtures + "/messages/invitation.eml");
  std::string item = read_file(fixtures + "/messages/item_event.eml");
  std::string bare_event =  // an event without a start: left out
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Exported Event\r\nEND:VEVENT\r\n"
      "END:VCALENDAR";
  std::string input = init("ics") + convert_line("Calendar", invitation) +
                      convert_line("Calendar", item) + convert_line("Calendar", invitation) +
                      convert_line("virtual_calendar", bare_event) +
                      convert_line("Calendar", read_file(fixtures + "/messages/plain.eml")) +
                      "{\"action\": \"done\"}\n";
  std::vector<std::string> status = without_outcomes(run_over(input));
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[1],
            "{\"status\":\"warning\",\"message\":\"1 message(s) held no events or tasks and were "
            "left out\"}\n");
  EXPECT_EQ(status[2],
            "{\"status\":\"warning\",\"message\":\"1 event(s) had no readable start and were "
            "left out\"}\n");

  std::string text = read_file(dir_ / "Calendar.ics");
  icalcomponent* cal = icalparser_parse_string(text.c_str());
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(icalcomponent_isa(cal), ICAL_VCALENDAR_COMPONENT);
  EXPECT_EQ(count_components(cal, ICAL_VEVENT_COMPONENT), 3);
  EXPECT_EQ(count_components(cal, ICAL_VTODO_COMPONENT), 2);
  EXPECT_EQ(count_components(cal, ICAL_VTIMEZONE_COMPONENT), 1);  // once per file
  icalrestriction_check(cal);  // marks what iCalendar requires and is missing
  EXPECT_EQ(icalcomponent_count_errors(cal), 0) << text;
  std::vector<std::string> summaries;
  for (icalcomponent* c = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
    summaries.emplace_back(icalcomponent_get_summary(c));
  EXPECT_EQ(summaries, (std::vector<std::string>{"Planning", "Exported Item", "Planning"}));
  icalcomponent* item_event = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
  item_event = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT);
  EXPECT_STREQ(icalcomponent_get_location(item_event), "Room 4");
  EXPECT_STREQ(icaltime_as_ical_string(icalcomponent_get_dtstart(item_event)), "20240402T100000");
  icalcomponent_free(cal);
  EXPECT_FALSE(fs::exists(dir_ / "virtual_calendar.ics"));
}

}  // namespace
}  // namespace qo::converter
