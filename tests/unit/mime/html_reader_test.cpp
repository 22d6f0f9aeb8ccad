// HTML read for renderers: the parse bound and the walk (order, skipped content, depth limit).
#include "mime/html_reader.h"

#include <gtest/gtest.h>

#include <string>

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
