/*
 * Builds the content of an OpenDocument text package from one or more messages, plus the package's
 * other XML parts. OdfText::add writes each message's subject heading and header lines into body_.
 * It then converts an HTML body with HtmlToOdf, which walks the parsed tree and writes paragraphs,
 * headings, lists, tables and pictures, reopening the open inline spans in every new paragraph so
 * the XML stays nested. A text body is cut into lines, one paragraph each. A text body that lies
 * in its part is held back in text_to_come_ and streamed by write_content after body_, or written
 * into body_ when another message is added.
 */
#include "odf_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "html_render.h"
#include "inline_images.h"
#include "message_document.h"
#include "mime/html_reader.h"
#include "text_lines.h"

namespace qo::converter {
namespace {

constexpr double kCmPerPixel = 2.54 / 96;
// Fits the 17 cm between the page margins set in odf_styles; wider pictures are scaled down to
// this width with their aspect ratio kept.
constexpr double kMaxPictureCm = 16;
// Outline levels above this are clamped in heading(); paragraph styles exist only up to
// Heading_20_6.
constexpr int kMaxHeadingLevel = 10;

// `text` escaped for XML (control characters left out); U+FFFE and U+FFFF, which XML 1.0 has no
// place for, become U+FFFD (EF BF BE and EF BF BF end in BD instead).
std::string x(std::string_view text) {
  std::string out = escape_html(text);
  // EF is always a lead byte in UTF-8, so each match starts a three-byte character, and only its
  // last byte is rewritten, which keeps the length unchanged.
  for (size_t at = out.find("\xEF\xBF"); at != std::string::npos; at = out.find("\xEF\xBF", at + 2))
    if (at + 2 < out.size() && (out[at + 2] == '\xBE' || out[at + 2] == '\xBF'))
      out[at + 2] = '\xBD';
  return out;
}

// Text with runs of blanks and tabs kept, as ODF text collapses them otherwise.
std::string kept_spaces(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\t') {
      out += "<text:tab/>";
      ++i;
      continue;
    }
    // A lone blank stays a plain space; a run of n keeps one plain space and a text:s counting the
    // other n-1, so four blanks become " <text:s text:c=\"3\"/>".
    if (line[i] == ' ') {
      size_t n = 0;
      while (i + n < line.size() && line[i + n] == ' ') ++n;
      out += n == 1 ? " " : fmt::format(" <text:s text:c=\"{}\"/>", n - 1);
      i += n;
      continue;
    }
    // The stretch up to the next blank or tab is escaped as a whole.
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    out += x(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// Character styles of Styled elements.
const char* span_style(HtmlStyle style) {
  switch (style) {
    case HtmlStyle::Bold:
      return "T_Bold";
    case HtmlStyle::Italic:
      return "T_Italic";
    case HtmlStyle::Underline:
      return "T_Underline";
    case HtmlStyle::Strike:
      return "T_Strike";
    case HtmlStyle::Monospace:
      return "T_Mono";
    case HtmlStyle::None:
      return nullptr;
  }
  return nullptr;
}

// Elements whose content stands in paragraphs of its own.
bool is_block(HtmlRole role) {
  // Only these roles end the open paragraph at their start and at their end; the text of other
  // unhandled roles runs on in the current paragraph.
  switch (role) {
    case HtmlRole::Paragraph:
    case HtmlRole::Division:
    case HtmlRole::Section:
    case HtmlRole::DefinitionList:
    case HtmlRole::ListItem:
      return true;
    default:
      return false;
  }
}

// Turns the parsed HTML body into ODF text elements.
class HtmlToOdf : public HtmlVisitor {
 public:
  // out, pictures and tables refer to OdfText's members, so the output, the picture list and the
  // table count accumulate across messages; the inline pictures map is keyed by content id.
  HtmlToOdf(std::string& out, std::vector<OdfPicture>& pictures, int& tables,
            std::map<std::string, std::string> inline_pictures)
      : out_(out), pictures_(pictures), tables_(tables), inline_(std::move(inline_pictures)) {}

  // Closing at the end means the output never stops inside a text:p or text:h.
  void body(const GumboNode* root) {
    children(root, 0);
    close_paragraph();
  }

 private:
  // Content deeper than this below the document's root element is left out.
  static constexpr int kMaxDepth = 200;

  // Depth counts from the root, and walk_html_children calls open, text and close on this visitor
  // for each child.
  void children(const GumboNode* node, int depth) {
    walk_html_children(node, depth, *this, kMaxDepth);
  }

  void text(std::string_view t) override {
    std::string flat;
    for (char c : t) flat += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    // Whitespace-only text is dropped when no paragraph is open, so blanks between block elements
    // make no empty paragraphs; inside an open paragraph it stays as one blank.
    if (closer_.empty() && flat.find_first_not_of(' ') == std::string::npos) return;
    // Inside pre the raw text is used instead of flat: carriage returns go, each newline becomes a
    // text:line-break and runs of blanks are kept.
    if (preformatted_ > 0) {
      open_paragraph();
      size_t at = 0;
      std::string raw(t);
      std::erase(raw, '\r');
      while (true) {
        size_t nl = raw.find('\n', at);
        // For the last line nl is npos, so nl - at wraps, but substr clamps the count to what
        // remains and the rest is taken whole.
        out_ += kept_spaces(std::string_view(raw).substr(at, nl - at));
        if (nl == std::string::npos) break;
        out_ += "<text:line-break/>";
        at = nl + 1;
      }
      return;
    }
    open_paragraph();
    out_ += x(flat);
  }

  // Opens a paragraph unless one is open, with the inline elements around this point opened again
  // inside it.
  void open_paragraph() {
    // A paragraph opened inside pre gets the monospaced style.
    if (!closer_.empty()) return;
    start(fmt::format("<text:p text:style-name=\"{}\">",
                      preformatted_ > 0 ? "Preformatted_20_Text" : "Text_20_body"),
          "</text:p>");
  }

  // Closing first means paragraphs never nest; the inline start tags follow outermost first, and
  // closer_ records the end tag for close_paragraph.
  void start(const std::string& open, const char* close) {
    close_paragraph();
    out_ += open;
    closer_ = close;
    for (const auto& i : inlines_) out_ += i.open;
  }

  // Inline end tags go innermost first, then the paragraph's, so inside a bold link the close
  // writes </text:a></text:span></text:p>.
  void close_paragraph() {
    if (closer_.empty()) return;
    for (auto i = inlines_.rbegin(); i != inlines_.rend(); ++i) out_ += i->close;
    out_ += closer_;
    closer_.clear();
  }

  // Opens an inline element: its start tag now, and again in every paragraph opened inside it.
  void open_inline(std::string open, const char* close) {
    // Opening the paragraph before the tag keeps the span or link inside a text:p; the tag is not
    // yet in inlines_, so it is written only once.
    open_paragraph();
    out_ += open;
    inlines_.push_back({std::move(open), close});
  }

  // Each call pairs with an earlier open_inline, so inlines_ is not empty here. The end tag is
  // written only if a paragraph is open, because close_paragraph has already written it when a
  // block element ended the paragraph inside the inline.
  void close_inline() {
    const char* close = inlines_.back().close;
    inlines_.pop_back();
    if (!closer_.empty()) out_ += close;
  }

  static const char* link_target(const HtmlElement& e) {
    const char* href = e.attribute("href");
    // An empty href counts as none: the link adds no inline element, but its content is still
    // shown.
    return href && *href ? href : nullptr;
  }

  // The return value tells the walker whether to visit the children; lists, tables, images, breaks
  // and rules return false because they are written here in full or have no content.
  bool open(const HtmlElement& e) override {
    if (!html_content_shown(e.role)) return false;
    switch (e.role) {
      case HtmlRole::Heading:
        // One is added so that HTML headings sit below the message subject, which is at level 1.
        heading(html_heading_level(e.tag) + 1);
        return true;
      case HtmlRole::List:
        list(e.node, e.tag == GUMBO_TAG_OL, e.depth);
        return false;
      case HtmlRole::Table:
        table(e.node, e.depth);
        return false;
      case HtmlRole::Break:
        open_paragraph();
        out_ += "<text:line-break/>";
        return false;
      case HtmlRole::Rule:
        close_paragraph();
        out_ += "<text:p text:style-name=\"Horizontal_20_Line\"/>";
        return false;
      case HtmlRole::Image:
        picture(e);
        return false;
      case HtmlRole::Preformatted:
        close_paragraph();
        // A counter rather than a flag, so that pre nested in pre stays preformatted until the
        // outer one closes.
        ++preformatted_;
        return true;
      case HtmlRole::Link:
        // close() checks link_target the same way, so open_inline and close_inline stay paired.
        if (const char* href = link_target(e))
          open_inline(fmt::format("<text:a xlink:type=\"simple\" xlink:href=\"{}\">", x(href)),
                      "</text:a>");
        return true;
      case HtmlRole::Styled:
        open_inline(
            fmt::format("<text:span text:style-name=\"{}\">", span_style(html_style(e.tag))),
            "</text:span>");
        return true;
      default:
        if (is_block(e.role)) close_paragraph();
        return true;
    }
  }

  void close(const HtmlElement& e) override {
    switch (e.role) {
      case HtmlRole::Heading:
        close_paragraph();
        return;
      case HtmlRole::Preformatted:
        // Closing here keeps the preformatted style from carrying over into the text that follows.
        close_paragraph();
        --preformatted_;
        return;
      case HtmlRole::Link:
        if (link_target(e)) close_inline();
        return;
      case HtmlRole::Styled:
        close_inline();
        return;
      default:
        if (is_block(e.role)) close_paragraph();
        return;
    }
  }

  void heading(int level) {
    close_paragraph();
    // A level of 8 gives outline level 8 with style Heading_20_6; a level of 12 is first clamped
    // to 10.
    level = std::min(level, kMaxHeadingLevel);
    start(fmt::format("<text:h text:style-name=\"Heading_20_{}\" text:outline-level=\"{}\">",
                      std::min(level, 6), level),
          "</text:h>");
  }

  void list(const GumboNode* node, bool numbered, int depth) {
    // A list cannot stand inside text:p. Inline elements still open around the list are reopened
    // in each paragraph of its items.
    close_paragraph();
    out_ += fmt::format("<text:list text:style-name=\"{}\">",
                        numbered ? "Numbering_20_123" : "List_20_Bullet");
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      // Each remaining child becomes one list item: an li has its children walked, and any other
      // node, such as stray text, is walked as a whole.
      if (kid->type == GUMBO_NODE_WHITESPACE || kid->type == GUMBO_NODE_COMMENT) continue;
      out_ += "<text:list-item>";
      if (kid->type == GUMBO_NODE_ELEMENT && kid->v.element.tag == GUMBO_TAG_LI)
        children(kid, depth + 1);
      else
        walk_html_node(kid, depth + 1, *this, kMaxDepth);
      close_paragraph();
      // An item that wrote nothing gets an empty paragraph, so no text:list-item is left without
      // one.
      if (out_.ends_with("<text:list-item>")) out_ += "<text:p/>";
      out_ += "</text:list-item>";
    }
    out_ += "</text:list>";
  }

  // Collects tr elements that sit directly in the table or in thead, tbody or tfoot, in document
  // order; rows of tables nested in cells are not gathered.
  static void rows_of(const GumboNode* node, std::vector<const GumboNode*>& rows, int depth) {
    if (depth > kMaxDepth) return;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type != GUMBO_NODE_ELEMENT) continue;
      GumboTag tag = kid->v.element.tag;
      if (tag == GUMBO_TAG_TR) rows.push_back(kid);
      if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT)
        rows_of(kid, rows, depth + 1);
    }
  }

  // Only td and th elements directly under the row count as cells.
  static std::vector<const GumboNode*> cells_of(const GumboNode* row) {
    std::vector<const GumboNode*> cells;
    const GumboVector& kids = row->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* kid = static_cast<const GumboNode*>(kids.data[i]);
      if (kid->type == GUMBO_NODE_ELEMENT &&
          (kid->v.element.tag == GUMBO_TAG_TD || kid->v.element.tag == GUMBO_TAG_TH))
        cells.push_back(kid);
    }
    return cells;
  }

  void table(const GumboNode* node, int depth) {
    close_paragraph();
    std::vector<const GumboNode*> rows;
    rows_of(node, rows, depth);
    size_t columns = 0;
    // The column count is that of the widest row, and shorter rows are padded with empty cells.
    for (const GumboNode* row : rows) columns = std::max(columns, cells_of(row).size());
    // A table without cells writes nothing and takes no number.
    if (columns == 0) return;
    out_ += fmt::format(
        "<table:table table:name=\"Table{}\" table:style-name=\"Table\"><table:table-column "
        "table:number-columns-repeated=\"{}\"/>",
        ++tables_, columns);
    for (const GumboNode* row : rows) {
      out_ += "<table:table-row>";
      std::vector<const GumboNode*> cells = cells_of(row);
      for (size_t i = 0; i < columns; ++i) {
        out_ += "<table:table-cell table:style-name=\"Cell\" office:value-type=\"string\">";
        if (i < cells.size()) {
          // For th, the heading paragraph is opened first, so the cell's text goes into it because
          // open_paragraph finds one already open.
          if (cells[i]->v.element.tag == GUMBO_TAG_TH)
            start("<text:p text:style-name=\"Table_20_Heading\">", "</text:p>");
          children(cells[i], depth + 1);
          close_paragraph();
        }
        // The cell's start tag still ending the output means nothing was written, so the cell gets
        // an empty paragraph.
        if (out_.ends_with("office:value-type=\"string\">")) out_ += "<text:p/>";
        out_ += "</table:table-cell>";
      }
      out_ += "</table:table-row>";
    }
    out_ += "</table:table>";
  }

  void picture(const HtmlElement& e) {
    const char* src = e.attribute("src");
    // Only cid references to parts in inline_ are shown; other sources, unknown ids and pictures
    // that fail to decode are left out without a trace.
    auto id = cid_of(src ? src : "");
    if (!id) return;
    auto found = inline_.find(*id);
    if (found == inline_.end()) return;
    Surface decoded = decode_picture(found->second);
    if (!decoded) return;
    double w = cairo_image_surface_get_width(decoded.get()) * kCmPerPixel;
    double h = cairo_image_surface_get_height(decoded.get()) * kCmPerPixel;
    // A 1000 × 500 pixel picture measures 26.458 × 13.229 cm and becomes 16 × 8.0 cm.
    if (w > kMaxPictureCm) {
      h *= kMaxPictureCm / w;
      w = kMaxPictureCm;
    }
    // Numbering follows the count of pictures so far across all messages, so the first is
    // Pictures/1.png, and draw:name uses the same number after the push.
    std::string path = fmt::format("Pictures/{}.png", pictures_.size() + 1);
    pictures_.push_back({path, "image/png", png_of(decoded.get())});
    open_paragraph();
    out_ += fmt::format(
        "<draw:frame draw:name=\"Picture{}\" text:anchor-type=\"as-char\" svg:width=\"{:.3f}cm\" "
        "svg:height=\"{:.3f}cm\"><draw:image xlink:href=\"{}\" xlink:type=\"simple\" "
        "xlink:show=\"embed\" xlink:actuate=\"onLoad\"/></draw:frame>",
        pictures_.size(), w, h, path);
  }

  // Pictures go into the package as PNG whatever they came as: every reader shows PNG.
  static std::string png_of(cairo_surface_t* surface) {
    // The callback appends each chunk cairo hands over to bytes, passed in as its closure.
    std::string bytes;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    return bytes;
  }

  // References into the OdfText that made this converter, which must outlive it.
  std::string& out_;
  std::vector<OdfPicture>& pictures_;
  int& tables_;
  // Picture data keyed by content id, as handed to decode_picture.
  std::map<std::string, std::string> inline_;
  struct Inline {
    std::string open;
    const char* close;
  };
  std::vector<Inline> inlines_;  // inline elements open at this point, outermost first
  std::string closer_;           // the end tag of the open paragraph; empty when none is open
  int preformatted_ = 0;         // <pre> elements open at this point
};

void add_text_paragraph(std::string& out, std::string_view line) {
  // An empty line becomes an empty paragraph, so blank lines keep their height.
  out += line.empty()
             ? "<text:p text:style-name=\"Text_20_body\"/>"
             : "<text:p text:style-name=\"Text_20_body\">" + kept_spaces(line) + "</text:p>";
}

void text_body(std::string& out, std::string_view body) {
  // Each line TextLines hands on becomes one paragraph; finish() follows the whole body.
  TextLines lines([&out](std::string_view line) { add_text_paragraph(out, line); });
  lines.add(body);
  lines.finish();
}

// The paragraphs of the text body of `message`, handed to `put` in parts of about kPartBytes as
// its text is read; put's first error.
Status write_text_body(const MessageFacts& message, const OdfText::Put& put) {
  // 64 << 10 is 65536 bytes; a part is handed on once it reaches that size, so it exceeds it by at
  // most one paragraph.
  constexpr size_t kPartBytes = size_t{64} << 10;
  std::string part;
  Status status;
  // After the first error, put is not called again, but part is still cleared, so reading runs to
  // the end with bounded memory and status keeps the first error.
  auto hand_on = [&] {
    if (status) status = put(part);
    part.clear();
  };
  TextLines lines([&](std::string_view line) {
    add_text_paragraph(part, line);
    if (part.size() >= kPartBytes) hand_on();
  });
  text_body_stretches(message, [&lines](std::string_view text) { lines.add(text); });
  lines.finish();
  // Hands on what is left, which may be an empty string.
  hand_on();
  return status;
}

}  // namespace

void OdfText::add(const MessageFacts& message) {
  // Writing held text first keeps it in front of the next message's heading.
  add_text_to_come();
  // The first message's subject uses Heading_20_1; each later one uses Message_20_Start, whose
  // style breaks the page before it.
  const char* subject_style = body_.empty() ? "Heading_20_1" : "Message_20_Start";
  std::string subject = message.subject.empty() ? "(no subject)" : message.subject;
  body_ += fmt::format("<text:h text:style-name=\"{}\" text:outline-level=\"1\">{}</text:h>",
                       subject_style, x(subject));
  // Labels go in unescaped and values escaped.
  for (const auto& [label, value] : header_lines(message))
    body_ += fmt::format(
        "<text:p text:style-name=\"Header_20_Line\"><text:span text:style-name=\"T_Label\">{}:"
        "</text:span> {}</text:p>",
        label, x(value));
  body_ += "<text:p text:style-name=\"Header_20_End\"/>";
  const auto& content = message.content;
  if (content.body_html) {
    CleanHtml clean = clean_html(*content.body_html);
    // If the HTML fails to parse, the code falls through to the text body below.
    if (ParsedHtml parsed = parse_html(clean.body)) {
      HtmlToOdf(body_, pictures_, tables_, inline_images(message)).body(parsed->root);
      return;
    }
  }
  if (content.body_text && message.text_in_part) {
    // Only the pointer is kept, and the lines are read later by write_content or add_text_to_come.
    text_to_come_ = &message;
    return;
  }
  std::string converted;
  // A message with neither body adds nothing after the header end.
  if (content.body_html || content.body_text) text_body(body_, body_as_text(message, converted));
}

// A text to come is held after all when another message follows it.
void OdfText::add_text_to_come() {
  if (!text_to_come_) return;
  (void)write_text_body(*text_to_come_, [this](std::string_view part) {
    body_ += part;
    return Status();
  });
  text_to_come_ = nullptr;
}

// Being const, this leaves text_to_come_ set, so its text is read from the message again on every
// call. The order is prologue, body_, held text, epilogue, and it stops at the first error.
Status OdfText::write_content(const Put& put) const {
  auto [before, after] = odf_content_around();
  if (auto s = put(before); !s) return s;
  if (auto s = put(body_); !s) return s;
  if (text_to_come_)
    if (auto s = write_text_body(*text_to_come_, put); !s) return s;
  return put(after);
}

std::string odf_mimetype(bool template_) {
  return template_ ? "application/vnd.oasis.opendocument.text-template"
                   : "application/vnd.oasis.opendocument.text";
}

namespace {

// Shared by the root elements of content.xml, styles.xml and meta.xml.
constexpr const char* kNamespaces =
    R"( xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
    R"( xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0")"
    R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
    R"( xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")"
    R"( xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0")"
    R"( xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0")"
    R"( xmlns:xlink="http://www.w3.org/1999/xlink")"
    R"( xmlns:dc="http://purl.org/dc/elements/1.1/")"
    R"( xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0")"
    R"( xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0")"
    R"( office:version="1.2")";

// Holds the character styles that span_style and the header labels name, plus the Table and Cell
// styles used by table().
constexpr const char* kAutomaticStyles = R"(<office:automatic-styles>
<style:style style:name="T_Bold" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
<style:style style:name="T_Italic" style:family="text"><style:text-properties fo:font-style="italic"/></style:style>
<style:style style:name="T_Underline" style:family="text"><style:text-properties style:text-underline-style="solid" style:text-underline-width="auto" style:text-underline-color="font-color"/></style:style>
<style:style style:name="T_Strike" style:family="text"><style:text-properties style:text-line-through-style="solid"/></style:style>
<style:style style:name="T_Mono" style:family="text"><style:text-properties style:font-name="DejaVu Sans Mono" fo:font-family="'DejaVu Sans Mono'" style:font-family-generic="modern"/></style:style>
<style:style style:name="T_Label" style:family="text"><style:text-properties fo:font-weight="bold" fo:color="#59636e"/></style:style>
<style:style style:name="Table" style:family="table"><style:table-properties style:width="17cm" table:align="margins"/></style:style>
<style:style style:name="Cell" style:family="table-cell"><style:table-cell-properties fo:padding="0.08cm" fo:border="0.5pt solid #999999"/></style:style>
</office:automatic-styles>)";

}  // namespace

std::pair<std::string, std::string> odf_content_around() {
  // The content wrapper: its first half opens office:text after the automatic styles, and its
  // second half closes it.
  return {fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content{}>{}"
                      "<office:body><office:text>",
                      kNamespaces, kAutomaticStyles),
          "</office:text></office:body></office:document-content>\n"};
}

std::string odf_styles() {
  // Defines the paragraph and list styles that the content names. The A4 page with 2 cm side
  // margins leaves the 17 cm that the Table style and kMaxPictureCm use.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-styles{}><office:styles>
<style:default-style style:family="paragraph"><style:paragraph-properties fo:margin-top="0cm" fo:margin-bottom="0.12cm"/><style:text-properties style:font-name="DejaVu Sans" fo:font-family="'DejaVu Sans'" fo:font-size="10.5pt" fo:language="en"/></style:default-style>
<style:style style:name="Standard" style:family="paragraph" style:class="text"/>
<style:style style:name="Text_20_body" style:display-name="Text body" style:family="paragraph" style:parent-style-name="Standard" style:class="text"/>
<style:style style:name="Heading" style:family="paragraph" style:parent-style-name="Standard" style:next-style-name="Text_20_body" style:class="text"><style:paragraph-properties fo:margin-top="0.42cm" fo:margin-bottom="0.21cm" fo:keep-with-next="always"/><style:text-properties fo:font-weight="bold" fo:color="#1f2328"/></style:style>
<style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="1" style:class="text"><style:text-properties fo:font-size="17pt"/></style:style>
<style:style style:name="Message_20_Start" style:display-name="Message Start" style:family="paragraph" style:parent-style-name="Heading_20_1" style:default-outline-level="1" style:class="text"><style:paragraph-properties fo:break-before="page"/></style:style>
<style:style style:name="Heading_20_2" style:display-name="Heading 2" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="2" style:class="text"><style:text-properties fo:font-size="15pt"/></style:style>
<style:style style:name="Heading_20_3" style:display-name="Heading 3" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="3" style:class="text"><style:text-properties fo:font-size="13pt"/></style:style>
<style:style style:name="Heading_20_4" style:display-name="Heading 4" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="4" style:class="text"><style:text-properties fo:font-size="12pt"/></style:style>
<style:style style:name="Heading_20_5" style:display-name="Heading 5" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="5" style:class="text"><style:text-properties fo:font-size="11pt"/></style:style>
<style:style style:name="Heading_20_6" style:display-name="Heading 6" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="6" style:class="text"><style:text-properties fo:font-size="10.5pt"/></style:style>
<style:style style:name="Header_20_Line" style:display-name="Header Line" style:family="paragraph" style:parent-style-name="Standard" style:class="text"><style:paragraph-properties fo:margin-bottom="0.05cm"/><style:text-properties fo:font-size="10pt"/></style:style>
<style:style style:name="Header_20_End" style:display-name="Header End" style:family="paragraph" style:parent-style-name="Standard" style:class="text"><style:paragraph-properties fo:margin-bottom="0.35cm" fo:padding-bottom="0.1cm" fo:border-bottom="0.5pt solid #d0d7de"/><style:text-properties fo:font-size="4pt"/></style:style>
<style:style style:name="Preformatted_20_Text" style:display-name="Preformatted Text" style:family="paragraph" style:parent-style-name="Standard" style:class="html"><style:paragraph-properties fo:margin-bottom="0cm"/><style:text-properties style:font-name="DejaVu Sans Mono" fo:font-family="'DejaVu Sans Mono'" fo:font-size="9.5pt"/></style:style>
<style:style style:name="Table_20_Heading" style:display-name="Table Heading" style:family="paragraph" style:parent-style-name="Standard" style:class="extra"><style:text-properties fo:font-weight="bold"/></style:style>
<style:style style:name="Horizontal_20_Line" style:display-name="Horizontal Line" style:family="paragraph" style:parent-style-name="Standard" style:class="html"><style:paragraph-properties fo:padding-bottom="0.05cm" fo:border-bottom="0.5pt solid #c0c0c0"/></style:style>
<text:list-style style:name="List_20_Bullet" style:display-name="List Bullet"><text:list-level-style-bullet text:level="1" text:bullet-char="•"><style:list-level-properties text:space-before="0.4cm" text:min-label-width="0.4cm"/></text:list-level-style-bullet></text:list-style>
<text:list-style style:name="Numbering_20_123" style:display-name="Numbering 123"><text:list-level-style-number text:level="1" style:num-suffix="." style:num-format="1"><style:list-level-properties text:space-before="0.4cm" text:min-label-width="0.6cm"/></text:list-level-style-number></text:list-style>
</office:styles>
<office:automatic-styles><style:page-layout style:name="A4"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="1.7cm" fo:margin-bottom="1.7cm" fo:margin-left="2cm" fo:margin-right="2cm"/></style:page-layout></office:automatic-styles>
<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="A4"/></office:master-styles>
</office:document-styles>
)",
                     kNamespaces);
}

std::string odf_meta(std::string_view title) {
  // The title is escaped like any other text.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-meta{}><office:meta>"
      "<meta:generator>Quorvane Ostrevan</meta:generator><dc:title>{}</dc:title>"
      "</office:meta></office:document-meta>\n",
      kNamespaces, x(title));
}

std::string odf_manifest(bool template_, const std::vector<OdfPicture>& pictures) {
  // Lists the root with the package media type, the three XML parts and one entry for each
  // picture; the mimetype entry itself is not listed.
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
      "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.2\">\n<manifest:file-entry manifest:full-path=\"/\" "
      "manifest:version=\"1.2\" manifest:media-type=\"{}\"/>\n",
      odf_mimetype(template_));
  for (const char* part : {"content.xml", "styles.xml", "meta.xml"})
    out += fmt::format(
        "<manifest:file-entry manifest:full-path=\"{}\" manifest:media-type=\"text/xml\"/>\n",
        part);
  for (const auto& p : pictures)
    out +=
        fmt::format("<manifest:file-entry manifest:full-path=\"{}\" manifest:media-type=\"{}\"/>\n",
                    p.path, p.media_type);
  return out + "</manifest:manifest>\n";
}

}  // namespace qo::converter
