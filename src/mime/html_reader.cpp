/*
 * Gives each element a role and a style from one table, guards parsing behind two checks, and
 * walks a parsed tree for an HtmlVisitor. parse_html first counts the nesting from the tags alone.
 * It then has a probe process parse the text with the very options it will use, and only after
 * that parses in this process. The walks keep their own stack of Steps. An element's closing step
 * is pushed under its children, so close() comes after all of its content, and children are pushed
 * last to first so they pop in document order.
 */
#include "mime/html_reader.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "mime/html_nesting.h"
#include "mime/html_probe.h"

namespace qo {
namespace {

// A row of kTags: a tag's role and, for Styled tags, its style; tags not in the table are Inline
// with no style.
struct TagEntry {
  GumboTag tag;
  HtmlRole role;
  HtmlStyle style = HtmlStyle::None;
};

constexpr std::array kTags = {
    TagEntry{GUMBO_TAG_HEAD, HtmlRole::Hidden},
    TagEntry{GUMBO_TAG_SCRIPT, HtmlRole::Hidden},
    TagEntry{GUMBO_TAG_STYLE, HtmlRole::Hidden},
    TagEntry{GUMBO_TAG_TEMPLATE, HtmlRole::Hidden},
    TagEntry{GUMBO_TAG_NOSCRIPT, HtmlRole::Hidden},
    TagEntry{GUMBO_TAG_TITLE, HtmlRole::Title},
    TagEntry{GUMBO_TAG_B, HtmlRole::Styled, HtmlStyle::Bold},
    TagEntry{GUMBO_TAG_STRONG, HtmlRole::Styled, HtmlStyle::Bold},
    TagEntry{GUMBO_TAG_I, HtmlRole::Styled, HtmlStyle::Italic},
    TagEntry{GUMBO_TAG_EM, HtmlRole::Styled, HtmlStyle::Italic},
    TagEntry{GUMBO_TAG_CITE, HtmlRole::Styled, HtmlStyle::Italic},
    TagEntry{GUMBO_TAG_U, HtmlRole::Styled, HtmlStyle::Underline},
    TagEntry{GUMBO_TAG_INS, HtmlRole::Styled, HtmlStyle::Underline},
    TagEntry{GUMBO_TAG_S, HtmlRole::Styled, HtmlStyle::Strike},
    TagEntry{GUMBO_TAG_STRIKE, HtmlRole::Styled, HtmlStyle::Strike},
    TagEntry{GUMBO_TAG_DEL, HtmlRole::Styled, HtmlStyle::Strike},
    TagEntry{GUMBO_TAG_CODE, HtmlRole::Styled, HtmlStyle::Monospace},
    TagEntry{GUMBO_TAG_TT, HtmlRole::Styled, HtmlStyle::Monospace},
    TagEntry{GUMBO_TAG_KBD, HtmlRole::Styled, HtmlStyle::Monospace},
    TagEntry{GUMBO_TAG_SAMP, HtmlRole::Styled, HtmlStyle::Monospace},
    TagEntry{GUMBO_TAG_A, HtmlRole::Link},
    TagEntry{GUMBO_TAG_IMG, HtmlRole::Image},
    TagEntry{GUMBO_TAG_BR, HtmlRole::Break},
    TagEntry{GUMBO_TAG_H1, HtmlRole::Heading},
    TagEntry{GUMBO_TAG_H2, HtmlRole::Heading},
    TagEntry{GUMBO_TAG_H3, HtmlRole::Heading},
    TagEntry{GUMBO_TAG_H4, HtmlRole::Heading},
    TagEntry{GUMBO_TAG_H5, HtmlRole::Heading},
    TagEntry{GUMBO_TAG_H6, HtmlRole::Heading},
    TagEntry{GUMBO_TAG_P, HtmlRole::Paragraph},
    TagEntry{GUMBO_TAG_BLOCKQUOTE, HtmlRole::Paragraph},
    TagEntry{GUMBO_TAG_DIV, HtmlRole::Division},
    TagEntry{GUMBO_TAG_BODY, HtmlRole::Section},
    TagEntry{GUMBO_TAG_SECTION, HtmlRole::Section},
    TagEntry{GUMBO_TAG_ARTICLE, HtmlRole::Section},
    TagEntry{GUMBO_TAG_HEADER, HtmlRole::Section},
    TagEntry{GUMBO_TAG_FOOTER, HtmlRole::Section},
    TagEntry{GUMBO_TAG_MAIN, HtmlRole::Section},
    TagEntry{GUMBO_TAG_ASIDE, HtmlRole::Section},
    TagEntry{GUMBO_TAG_NAV, HtmlRole::Section},
    TagEntry{GUMBO_TAG_ADDRESS, HtmlRole::Section},
    TagEntry{GUMBO_TAG_CENTER, HtmlRole::Section},
    TagEntry{GUMBO_TAG_FIGURE, HtmlRole::Section},
    TagEntry{GUMBO_TAG_FIGCAPTION, HtmlRole::Section},
    TagEntry{GUMBO_TAG_FORM, HtmlRole::Section},
    TagEntry{GUMBO_TAG_FIELDSET, HtmlRole::Section},
    TagEntry{GUMBO_TAG_CAPTION, HtmlRole::Section},
    TagEntry{GUMBO_TAG_DT, HtmlRole::Section},
    TagEntry{GUMBO_TAG_DD, HtmlRole::Section},
    TagEntry{GUMBO_TAG_DETAILS, HtmlRole::Disclosure},
    TagEntry{GUMBO_TAG_SUMMARY, HtmlRole::Disclosure},
    TagEntry{GUMBO_TAG_UL, HtmlRole::List},
    TagEntry{GUMBO_TAG_OL, HtmlRole::List},
    TagEntry{GUMBO_TAG_LI, HtmlRole::ListItem},
    TagEntry{GUMBO_TAG_DL, HtmlRole::DefinitionList},
    TagEntry{GUMBO_TAG_TABLE, HtmlRole::Table},
    TagEntry{GUMBO_TAG_TR, HtmlRole::Row},
    TagEntry{GUMBO_TAG_TD, HtmlRole::Cell},
    TagEntry{GUMBO_TAG_TH, HtmlRole::Cell},
    TagEntry{GUMBO_TAG_HR, HtmlRole::Rule},
    TagEntry{GUMBO_TAG_PRE, HtmlRole::Preformatted},
    TagEntry{GUMBO_TAG_TEXTAREA, HtmlRole::TextField},
};

// Linear search; null for a tag not in kTags, which html_role and html_style turn into Inline and
// None.
const TagEntry* entry_of(GumboTag tag) {
  for (const TagEntry& e : kTags)
    if (e.tag == tag) return &e;
  return nullptr;
}

// Callers pass a document or an element; walk pushes children only of elements whose open() it has
// called.
const GumboVector& children_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// One step of the walk: a node to visit at its depth, or an element whose content is done.
struct Step {
  const GumboNode* node;
  int depth;
  // True for the step pushed under an element's children, popped once all of them have been
  // walked.
  bool closing;
};

// Nothing is pushed at max_depth or deeper, so an element at max_depth is opened and closed but
// its content is skipped: with max_depth 3, an element at 3 gets no steps for its children at 4.
// Children go on last to first, so the first child is popped first.
void push_children(std::vector<Step>& steps, const GumboNode* node, int depth, int max_depth) {
  if (depth >= max_depth) return;
  const GumboVector& kids = children_of(node);
  for (unsigned i = kids.length; i > 0; --i)
    steps.push_back({static_cast<const GumboNode*>(kids.data[i - 1]), depth + 1, false});
}

// The role is looked up again on close, so open() and close() receive equal HtmlElements.
HtmlElement element_of(const GumboNode* node, int depth) {
  GumboTag tag = node->v.element.tag;
  return {node, tag, html_role(tag), depth};
}

void walk(std::vector<Step> steps, HtmlVisitor& visitor, int max_depth) {
  while (!steps.empty()) {
    Step step = steps.back();
    steps.pop_back();
    const GumboNode* node = step.node;
    // A closing step carries the depth the element was opened at.
    if (step.closing) {
      visitor.close(element_of(node, step.depth));
      continue;
    }
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        visitor.text(node->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
        // When open() declines, neither the closing step nor the children are pushed, so close()
        // is not called for that element.
        if (!visitor.open(element_of(node, step.depth))) break;
        // Pushed before the children so that it pops after every one of them.
        steps.push_back({node, step.depth, true});
        push_children(steps, node, step.depth, max_depth);
        break;
      // A document node reaches here only when handed to walk_html_node, and is then skipped with
      // all of its children.
      default:  // document, comment, template
        break;
    }
  }
}

}  // namespace

// Uses the default options, whose allocator parse_html also parses with, since it changes only
// max_errors from them.
void ParsedHtmlDeleter::operator()(GumboOutput* output) const {
  gumbo_destroy_output(&kGumboDefaultOptions, output);
}

ParsedHtml parse_html(std::string_view html) {
  // The cheap tag count comes before any parse: with the limit of 2000, a text nesting 2001 deep
  // is refused once the count passes 2000, and reading stops there.
  if (html_nesting(html, kMaxHtmlNesting) > kMaxHtmlNesting) return nullptr;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // nothing is done with parse errors: keep none
  // The probe parses with these same options, so its surviving stands for the parse on the next
  // line.
  if (!html_parse_survives(html, options)) return nullptr;
  return ParsedHtml(gumbo_parse_with_options(&options, html.data(), html.size()));
}

HtmlRole html_role(GumboTag tag) {
  const TagEntry* e = entry_of(tag);
  return e ? e->role : HtmlRole::Inline;
}

int html_heading_level(GumboTag tag) {
  // Relies on H1 to H6 lying in a row in GumboTag: H3 gives H3 - H1 + 1 = 3.
  if (tag < GUMBO_TAG_H1 || tag > GUMBO_TAG_H6) return 0;
  return static_cast<int>(tag) - static_cast<int>(GUMBO_TAG_H1) + 1;
}

HtmlStyle html_style(GumboTag tag) {
  const TagEntry* e = entry_of(tag);
  return e ? e->style : HtmlStyle::None;
}

const char* HtmlElement::attribute(const char* name) const {
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? a->value : nullptr;
}

// The node itself is neither opened nor closed; when depth is at or past max_depth, nothing is
// walked.
void walk_html_children(const GumboNode* node, int depth, HtmlVisitor& visitor, int max_depth) {
  std::vector<Step> steps;
  push_children(steps, node, depth, max_depth);
  walk(std::move(steps), visitor, max_depth);
}

void walk_html_node(const GumboNode* node, int depth, HtmlVisitor& visitor, int max_depth) {
  // A node deeper than max_depth gives no calls at all; one at max_depth is opened and closed
  // without its content.
  if (depth > max_depth) return;
  walk({{node, depth, false}}, visitor, max_depth);
}

}  // namespace qo
