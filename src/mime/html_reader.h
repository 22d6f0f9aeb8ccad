// HTML bodies read as a reader sees them: parsed by an HTML5 parser (gumbo), each element given its
// role in the text (heading, paragraph, list item, table cell, ...), and the tree walked in
// document order for a renderer that turns it into its own paragraphs and blocks (a notes page as
// plain text, a message as a word-processor document).
#pragma once

#include <gumbo.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string_view>

namespace qo {

// Elements nested deeper than this (as html_nesting counts them from the tags) are not parsed:
// the parser's time grows with the square of the nesting.
inline constexpr size_t kMaxHtmlNesting = 2000;

struct ParsedHtmlDeleter {
  void operator()(GumboOutput* output) const;
};
using ParsedHtml = std::unique_ptr<GumboOutput, ParsedHtmlDeleter>;

// The parsed document of `html`; none when it nests deeper than kMaxHtmlNesting, and when the
// parser cannot take it (html_parse_survives: a trial parse in a child process failed).
ParsedHtml parse_html(std::string_view html);

// What an element is to the text. Renderers differ in what they make of each role (a table is a
// table in a document and tab-parted lines in plain text), never in which elements have it.
enum class HtmlRole {
  Inline,          // text-level elements with no meaning of their own here: span, font, ...
  Hidden,          // head, script, style, template, noscript: never part of the text
  Title,           // title: a document's name, not its text
  Styled,          // b, strong, i, em, cite, u, ins, s, strike, del, code, tt, kbd, samp
  Link,            // a
  Image,           // img
  Break,           // br
  Heading,         // h1 to h6
  Paragraph,       // p, blockquote
  Division,        // div
  Section,         // body, section, article, header, footer, main, aside, nav, address, center,
                   // figure, figcaption, form, fieldset, caption, dt, dd
  Disclosure,      // details, summary
  List,            // ul, ol
  ListItem,        // li
  DefinitionList,  // dl
  Table,           // table
  Row,             // tr
  Cell,            // td, th
  Rule,            // hr
  Preformatted,    // pre
  TextField,       // textarea
};

// How a Styled element sets its text.
enum class HtmlStyle { None, Bold, Italic, Underline, Strike, Monospace };

HtmlRole html_role(GumboTag tag);
// Whether a document shows an element's content: not a Hidden element's, nor its title's.
inline bool html_content_shown(HtmlRole role) {
  return role != HtmlRole::Hidden && role != HtmlRole::Title;
}
// 1 to 6 for h1 to h6, else 0.
int html_heading_level(GumboTag tag);
// None for every element that is not Styled.
HtmlStyle html_style(GumboTag tag);

// An element met by the walk, at `depth` below the node the walk began with.
struct HtmlElement {
  const GumboNode* node;
  GumboTag tag;
  HtmlRole role;
  int depth;

  // The attribute's value; null when the element has no such attribute.
  const char* attribute(const char* name) const;
};

// What a renderer does with the nodes of the walk.
class HtmlVisitor {
 public:
  virtual ~HtmlVisitor() = default;
  // The text of a text, CDATA or white space node, as the parser decoded it.
  virtual void text(std::string_view text) = 0;
  // An element reached; true when its content is to be walked, and close() called after it.
  virtual bool open(const HtmlElement& element) = 0;
  virtual void close(const HtmlElement& element) {}
};

// Walks the content of `node` (an element or the document) lying at `depth`, in document order,
// without recursion: its children lie at depth + 1, theirs at depth + 2, ... Nodes deeper than
// `max_depth` are passed over (an element at max_depth is still opened and closed, without its
// content); comments and templates always.
void walk_html_children(const GumboNode* node, int depth, HtmlVisitor& visitor,
                        int max_depth = INT_MAX);
// The same for `node` itself, lying at `depth`.
void walk_html_node(const GumboNode* node, int depth, HtmlVisitor& visitor,
                    int max_depth = INT_MAX);

}  // namespace qo
