// HTML read for renderers: the parse bound and the walk (order, skipped content, depth limit).
#include "mime/html_reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "mime/html_nesting.h"
#include "mime/html_probe.h"

namespace qo {
namespace {

// Writes the walk as "<tag depth" ... ">" for elements and the text between.
class Trace : public HtmlVisitor {
 public:
  explicit Trace(GumboTag skipped = GUMBO_TAG_UNKNOWN) : skipped_(skipped) {}
  std::string out;

 private:
  void text(std::string_view text) override { out += text; }
  bool open(const HtmlElement& e) override {
    out += "<" + std::string(gumbo_normalized_tagname(e.tag)) + std::to_string(e.depth);
    return e.tag != skipped_;
  }
  void close(const HtmlElement& e) override { out += ">"; }
  GumboTag skipped_;
};

const GumboNode* body_of(const ParsedHtml& parsed) {
  return static_cast<const GumboNode*>(parsed->root->v.element.children.data[1]);
}

std::string nested(size_t n, const std::string& open, const std::string& close) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += open;
  out += "deep";
  for (size_t i = 0; i < n; ++i) out += close;
  return out;
}

TEST(HtmlReader, WalksInDocumentOrderWithoutWhatIsSkippedOrTooDeep) {
  struct Case {
    const char* what;
    const char* html;
    GumboTag skipped;
    int max_depth;
    const char* walk;
  };
  const Case cases[] = {
      {"order, text and comments", "a<b>b<!-- c --></b><i>i<u>u</u></i>", GUMBO_TAG_UNKNOWN, 100,
       "a<b1b><i1i<u2u>>"},
      {"a skipped element is not closed and its content not read", "<p>x<b>y</b>z</p>w",
       GUMBO_TAG_B, 100, "<p1x<b2z>w"},
      {"an element at the limit is opened and closed without content",
       "<div>1<div>2<div>3</div></div></div>", GUMBO_TAG_UNKNOWN, 2, "<div11<div2>>"},
      {"nothing below the limit", "<div>1</div>", GUMBO_TAG_UNKNOWN, 0, ""},
  };
  for (const Case& c : cases) {
    ParsedHtml parsed = parse_html(c.html);
    ASSERT_TRUE(parsed) << c.what;
    Trace trace(c.skipped);
    walk_html_children(body_of(parsed), 0, trace, c.max_depth);
    EXPECT_EQ(trace.out, c.walk) << c.what;
  }
}

TEST(HtmlReader, WalksOneNodeAndItsContent) {
  ParsedHtml parsed = parse_html("<ul><li>a<b>b</b></li><li>c</li></ul>");
  ASSERT_TRUE(parsed);
  const GumboNode* list =
      static_cast<const GumboNode*>(body_of(parsed)->v.element.children.data[0]);
  const GumboNode* item = static_cast<const GumboNode*>(list->v.element.children.data[0]);
  Trace whole, limited;
  walk_html_node(item, 2, whole);
  walk_html_node(item, 3, limited, 2);
  EXPECT_EQ(whole.out, "<li2a<b3b>>");
  EXPECT_EQ(limited.out, "");
}

TEST(HtmlReader, DeepNestingIsRefusedBeforeParsing) {
  // Every element is still walked at the bound, without recursion.
  ParsedHtml at_bound = parse_html(nested(kMaxHtmlNesting, "<div>", "</div>"));
  ASSERT_TRUE(at_bound);
  Trace trace;
  walk_html_children(body_of(at_bound), 0, trace);
  EXPECT_NE(trace.out.find("deep"), std::string::npos);
  EXPECT_FALSE(parse_html(nested(kMaxHtmlNesting + 1, "<div>", "</div>")));
  // Elements that nest nothing do not count.
  EXPECT_TRUE(parse_html(nested(3 * kMaxHtmlNesting, "<p>", "")));
  // Tags the parser reads otherwise than they look: each of these nests one element deeper.
  for (const char* step : {"<p-x>", "<p\xE9>", "<LI_>", "<div></b>", "<div></1>", "<div></>"})
    EXPECT_FALSE(parse_html(nested(kMaxHtmlNesting + 1, step, ""))) << step;
  EXPECT_TRUE(parse_html(nested(kMaxHtmlNesting + 1, "<DIV>x</div>", "")));  // any case
}

TEST(HtmlReader, TagSoupThatEndsTheParsersProcessIsRefusedAndThisOneLives) {
  struct Case {
    const char* html;  // the parser fails one of its assertions on it
    const char* fine;  // the same but for one tag: the parser gets through
  };
  const Case cases[] = {
      {"<table><select><select><math><td><mi><select></table>",
       "<table><select><select><math><td><mi><select>"},
      {"<table><select><select><math><select><mi><select></table>",
       "<table><select><math><select><mi><select></table>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_FALSE(parse_html(c.html));
    EXPECT_FALSE(html_parse_survives(c.html, kGumboDefaultOptions));
    EXPECT_TRUE(parse_html(c.fine));
  }
  // The probes that ended have been reaped; the one now serving lives.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), 0);
}

std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The depth of the deepest element of the tree the parser builds, a child of the body at 1.
size_t parsed_depth(const std::string& html) {
  GumboOutput* output = gumbo_parse(html.c_str());
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> nodes = {{output->root, 0}};
  while (!nodes.empty()) {
    auto [node, depth] = nodes.back();
    nodes.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    deepest = std::max(deepest, depth);
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i)
      nodes.push_back({static_cast<const GumboNode*>(kids.data[i]), depth + 1});
  }
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return deepest > 0 ? deepest - 1 : 0;  // the root (html) at 0, the body at 1
}

TEST(HtmlReader, NestingIsNeverCountedBelowWhatTheParserBuilds) {
  // Each unit nests deeper in the parser's tree than its tags seem to say.
  const char* hostile[] = {
      "<div><table><td></div>",        // a cell implies tbody and tr; </div> in it closes nothing
      "<table><td>",                   // a table in a cell
      "<p><table><td>",                // the paragraph stays open around the table
      "<div><table><caption></div>",   // nor does it close anything in a caption
      "<span><div></span>",            // </span> closes nothing past a block
      "<ul><li>",                      // list items nest with their lists
      "<div title=\"</div>\">",        // an end tag inside an attribute value
      "<div><!--</div>-->",            // ... in a comment
      "<div></1</div>",                // ... in what the parser takes for a comment
      "<div><script></div></script>",  // ... in a script's or a style's text
      "<div><style></div></style>",
      "<div><script><!--<script></div></script></div>--></script>",
      "<div><textarea></div></textarea>",
      "<frameset><frame>",  // framesets nest in a frameset
  };
  for (const char* unit : hostile) {
    const std::string html = repeated(unit, 200);
    const size_t depth = parsed_depth(html);
    EXPECT_GE(html_nesting(html), depth) << unit;
    EXPECT_GE(depth, 200u) << unit;  // the case nests as it should
  }
}

TEST(HtmlReader, ForeignAndTemplateContentIsNeverCountedBelowWhatTheParserBuilds) {
  // Soups where the parser nests one element more than a plain reading of the tags says.
  const char* soups[] = {
      "<math><mi><mglyph><keygen><area>",                       // mglyph stays MathML in mi
      "<math><annotation-xml><svg><title><annotation-xml><b>",  // svg in annotation-xml is svg
      "<template><table><col>",                                 // col implies colgroup
      "<template><svg><script></p>",                            // an svg script holds markup
  };
  for (const char* soup : soups) EXPECT_GE(html_nesting(soup), parsed_depth(soup)) << soup;
}

TEST(HtmlReader, OrdinaryMarkupIsCountedAsDeepAsItNests) {
  // Elements closed by the parser of themselves do not add up, however often they come.
  const char* ordinary[] = {
      "<p>a",
      "<table><tr><td>a<td>b<tr><td>c</table>",
      "<ul><li>x<li>y</ul>",
      "<div><p>x</div>",
      "<font face=x><p>x</font>",
      "<p><span>x<div>y</div>",
      "<table><tr><td><b>x</table>",
      "<svg><path d=\"M0 0\"></path></svg>",
      "<select><option>a<option>b</select>",
  };
  for (const char* unit : ordinary) {
    const std::string html = repeated(unit, kMaxHtmlNesting + 1);
    EXPECT_LE(html_nesting(html), parsed_depth(html) + 1) << unit;
    EXPECT_TRUE(parse_html(html)) << unit;
  }
}

TEST(HtmlReader, TableNestingIsRefusedBeforeParsing) {
  // Five levels a time: table, tbody, tr, td and the division that stays open around them.
  const std::string unit = "<div><table><td></div>";
  EXPECT_TRUE(parse_html(repeated(unit, kMaxHtmlNesting / 5)));
  EXPECT_FALSE(parse_html(repeated(unit, kMaxHtmlNesting / 5 + 1)));
}

TEST(HtmlReader, RolesOfHeadingsAndStyles) {
  const GumboTag headings[] = {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3,
                               GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6};
  for (int level = 1; level <= 6; ++level) {
    EXPECT_EQ(html_role(headings[level - 1]), HtmlRole::Heading);
    EXPECT_EQ(html_heading_level(headings[level - 1]), level);
  }
  EXPECT_EQ(html_heading_level(GUMBO_TAG_HGROUP), 0);
  EXPECT_EQ(html_heading_level(GUMBO_TAG_P), 0);
  EXPECT_EQ(html_style(GUMBO_TAG_STRONG), HtmlStyle::Bold);
  EXPECT_EQ(html_style(GUMBO_TAG_DIV), HtmlStyle::None);
  EXPECT_EQ(html_role(GUMBO_TAG_SPAN), HtmlRole::Inline);
}

}  // namespace
}  // namespace qo
