// A notes page's HTML as plain text.
#include "cloud_items/note_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qo {
namespace {

// Each case pairs a page's HTML with the text expected from it. Block elements end a line,
// paragraphs, headings and lists are set apart by a blank line, list items get "- ", and cells of
// one table row are joined by a tab. Script, style, noscript, template and comment content is
// dropped, and runs of blanks outside pre collapse to one space.
TEST(NoteText, BlocksBecomeLinesAndMarkupGoes) {
  struct Case {
    const char* what;
    std::string html, text;
  };
  // The misnested case shows a second <p> closing the first, so "<p>a<b>b<i>c</b>d<p>e" gives
  // "abcd", a blank line, then "e". A byte that is not UTF-8 comes back as U+FFFD.
  const Case cases[] = {
      {"a page as the notes service gives it",
       "<html lang=\"en-US\"><head><title>Shopping</title><meta name=\"created\" "
       "content=\"2024-04-15T10:00:00.0000000\" /></head>\n<body data-absolute-enabled=\"true\">\n"
       "  <div data-id=\"_default\">\n    <p>Milk &amp; bread</p>\n    <p>Call\n    Ann</p>\n"
       "  </div>\n</body></html>",
       "Milk & bread\n\nCall Ann"},
      {"divs and breaks", "<div>one</div><div>two<br>three<br><br>four</div>",
       "one\ntwo\nthree\n\nfour"},
      {"headings and paragraphs", "<h1>Title</h1><p>First</p><p>Second</p>",
       "Title\n\nFirst\n\nSecond"},
      {"lists", "<p>Before</p><ul><li>a</li><li> b <b>bold</b></li></ul><p>After</p>",
       "Before\n\n- a\n- b bold\n\nAfter"},
      {"table cells", "<table><tr><td>x</td> <td>y</td></tr><tr><td>z</td></tr></table>",
       "x\ty\nz"},
      {"entities", "<p>&lt;tag&gt; &quot;q&quot; &#233;t&eacute; caf&#xE9; a&nbsp;b</p>",
       "<tag> \"q\" \xC3\xA9t\xC3\xA9 caf\xC3\xA9 a\xC2\xA0"
       "b"},
      {"scripts, styles and comments",
       "<style>p{color:red}</style><p>kept<script>alert('x')</script></p><!-- gone -->"
       "<noscript>no</noscript><template><p>t</p></template>",
       "kept"},
      {"pre keeps its blanks", "<p>code:</p><pre>a  b\n  c</pre><p>end</p>",
       "code:\n\na  b\n  c\n\nend"},
      {"inline runs collapse", "  <span>a</span>\n\t<span>b</span>   c  ", "a b c"},
      {"plain text stays one flow", "no markup\nat all", "no markup at all"},
      {"images and empty blocks leave nothing",
       "<div><img src=\"x.png\" alt=\"pic\"></div>"
       "<p></p><div>text</div>",
       "text"},
      {"empty", "", ""},
      {"unclosed and misnested", "<p>a<b>b<i>c</b>d<p>e", "abcd\n\ne"},
      {"invalid UTF-8", "<p>bad \xFF byte</p>", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the case's description, so one loop can report which
    // case broke.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(note_html_to_text(c.html), c.text);
  }
}

// Markup that the parser rejects is returned exactly as given, not as partial text. The third
// input has one <select> fewer and no closing </table>, and it converts normally. So the fallback
// depends on the exact markup, not on which tags appear.
TEST(NoteText, HtmlTheParserCannotTakeComesBackUnchanged) {
  for (const char* html : {
           "<p>Shopping list</p><table><select><select><math><td><mi><select></table>",
           "<p>Shopping list</p><table><select><select><math><select><mi><select></table>",
       })
    EXPECT_EQ(note_html_to_text(html), html);
  EXPECT_EQ(note_html_to_text("<p>Shopping list</p><table><select><math><td><mi><select>"),
            "Shopping list");
}

// The limit is exact: kMaxNoteNesting nested divs still convert, and one more makes the whole
// input come back unchanged, as with rejected markup.
TEST(NoteText, DeepNestingIsNotParsed) {
  // Builds depth copies of open, then the word, then depth copies of close; pass an empty close
  // for tags left unclosed.
  auto nested = [](size_t depth, const char* open, const char* close) {
    std::string html;
    for (size_t i = 0; i < depth; ++i) html += open;
    html += "deep";
    for (size_t i = 0; i < depth; ++i) html += close;
    return html;
  };
  EXPECT_EQ(note_html_to_text(nested(kMaxNoteNesting, "<div>", "</div>")), "deep");
  const std::string too_deep = nested(kMaxNoteNesting + 1, "<div>", "</div>");
  EXPECT_EQ(note_html_to_text(too_deep), too_deep);
  // Unclosed paragraphs and list items, and void elements, nest nothing; a "/>" closes nothing
  // else in HTML.
  EXPECT_EQ(note_html_to_text(nested(3 * kMaxNoteNesting, "<p>", "")), "deep");
  // Each <li> closes the previous one, so the items are siblings rather than nested. That gives 3
  // * kMaxNoteNesting lines joined by one newline fewer than there are items.
  const std::string items =
      note_html_to_text("<ul>" + nested(3 * kMaxNoteNesting, "<li>", "") + "</ul>");
  EXPECT_EQ(static_cast<size_t>(std::count(items.begin(), items.end(), '\n')),
            3 * kMaxNoteNesting - 1);
  // Empty items render as a bare "-" with no trailing blank, so the text ends "-", newline, "-
  // deep": 8 characters.
  EXPECT_EQ(items.substr(items.size() - 8), "-\n- deep");
  EXPECT_EQ(note_html_to_text(nested(3 * kMaxNoteNesting, "<img src=x.png />", "")), "deep");
  // "<span/>" opens a span that stays open, so kMaxNoteNesting + 1 of them pass the limit and the
  // input returns unchanged.
  const std::string spans = nested(kMaxNoteNesting + 1, "<span/>", "");
  EXPECT_EQ(note_html_to_text(spans), spans);
}

}  // namespace
}  // namespace qo
