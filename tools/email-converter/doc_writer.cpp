// doc: Word 97-2003 documents in a compound file (WordDocument, 1Table and an empty Data stream),
// one per message named by the naming convention, or with "combineIntoSingleFile" one
// <folderName>.doc in which every message starts a new page. The subject is a heading, the header
// lines carry bold labels, and an HTML body keeps its headings, paragraphs, bold, italic and
// underlined text, list items and table rows (cells parted by tabs).
#include "cfb_writer.h"
#include "format_writer.h"
#include "html_render.h"
#include "message_document.h"
#include "message_files.h"
#include "mime/html_reader.h"
#include "word_document.h"

namespace qo::converter {
namespace {

// Content deeper than this below the document's root element is left out.
constexpr int kMaxDepth = 201;

// Paragraphs of formatted runs from a cleaned HTML body.
class HtmlToWord : public HtmlVisitor {
 public:
  explicit HtmlToWord(std::vector<WordParagraph>& out) : out_(out) {}

 private:
  void text(std::string_view t) override {
    std::string flat;
    for (char c : t) {
      bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
      if (blank && (flat.empty() ? !open_ || ends_blank() : flat.back() == ' ')) continue;
      flat += blank ? ' ' : c;
    }
    if (flat.empty()) return;
    paragraph();
    auto& runs = out_.back().runs;
    if (!runs.empty() && same_style(runs.back()))
      runs.back().text += flat;
    else
      runs.push_back(with_style(flat));
  }

  bool ends_blank() const {
    const auto& runs = out_.back().runs;
    return runs.empty() || runs.back().text.empty() || runs.back().text.back() == ' ';
  }

  bool same_style(const WordRun& r) const {
    return r.bold == style_.bold && r.italic == style_.italic && r.underline == style_.underline;
  }

  WordRun with_style(std::string text) const {
    WordRun r = style_;
    r.text = std::move(text);
    return r;
  }

  void paragraph(int heading = 0) {
    if (open_ && !heading) return;
    out_.push_back({.runs = {}, .heading = heading});
    open_ = true;
  }

  // A new paragraph begins with the next text.
  void end_paragraph() { open_ = false; }

  void set_style(HtmlStyle style) {
    if (style == HtmlStyle::Bold) style_.bold = true;
    if (style == HtmlStyle::Italic) style_.italic = true;
    if (style == HtmlStyle::Underline) style_.underline = true;
  }

  bool open(const HtmlElement& e) override {
    if (!html_content_shown(e.role)) return false;
    switch (e.role) {
      case HtmlRole::Heading:
        end_paragraph();
        paragraph(e.tag == GUMBO_TAG_H1 ? 2 : 3);
        return true;
      case HtmlRole::Styled:
        saved_.push_back(style_);
        set_style(html_style(e.tag));
        return true;
      case HtmlRole::Break:
        end_paragraph();
        paragraph();
        return false;
      case HtmlRole::ListItem:
        end_paragraph();
        paragraph();
        out_.back().runs.push_back({.text = "\xE2\x80\xA2 "});  // a bullet
        return true;
      case HtmlRole::Cell:
        if (open_ && !ends_blank()) out_.back().runs.push_back({.text = "\t"});
        saved_.push_back(style_);
        style_.bold = style_.bold || e.tag == GUMBO_TAG_TH;
        return true;
      default:
        if (is_block(e.role)) end_paragraph();
        return true;
    }
  }

  void close(const HtmlElement& e) override {
    if (e.role == HtmlRole::Styled || e.role == HtmlRole::Cell) {
      style_ = saved_.back();
      saved_.pop_back();
    }
    if (e.role == HtmlRole::Heading || e.role == HtmlRole::ListItem || is_block(e.role))
      end_paragraph();
  }

  // Elements whose content stands in paragraphs of its own.
  static bool is_block(HtmlRole role) {
    switch (role) {
      case HtmlRole::Paragraph:
      case HtmlRole::Division:
      case HtmlRole::Row:
      case HtmlRole::Table:
      case HtmlRole::List:
      case HtmlRole::Preformatted:
      case HtmlRole::Rule:
        return true;
      default:
        return false;
    }
  }

  std::vector<WordParagraph>& out_;
  WordRun style_;
  std::vector<WordRun> saved_;  // the style before each open Styled element or cell
  bool open_ = false;
};

// Appends `message`: the subject as heading 1 (on a new page unless it is the first), the header
// lines, then the body.
void add_message(std::vector<WordParagraph>& out, const MessageFacts& message) {
  WordParagraph subject{.runs = {}, .heading = 1, .page_break_before = !out.empty()};
  subject.runs.push_back({.text = message.subject.empty() ? "(no subject)" : message.subject});
  out.push_back(std::move(subject));
  for (const auto& [label, value] : header_lines(message))
    out.push_back({.runs = {{.text = std::string(label) + ": ", .bold = true}, {.text = value}}});
  out.push_back({});
  const auto& content = message.content;
  if (content.body_html) {
    CleanHtml clean = clean_html(*content.body_html);
    if (ParsedHtml parsed = parse_html(clean.body)) {
      HtmlToWord to_word(out);
      walk_html_children(parsed->root, 0, to_word, kMaxDepth);
      return;
    }
  }
  if (content.body_html || content.body_text) {
    std::string converted;
    for (std::string& line : body_lines(body_as_text(message, converted))) {
      WordParagraph p;
      if (!line.empty()) p.runs.push_back({.text = std::move(line)});
      out.push_back(std::move(p));
    }
  }
}

// The compound file of a document, written into `file` (its streams stored beside it meanwhile).
Status write_document(const std::vector<WordParagraph>& paragraphs, PendingFile& file) {
  WordStreams streams = word_streams(paragraphs);
  auto cfb = CfbWriter::create(file.dir());
  if (!cfb) return std::move(cfb).take_error();
  // The class id of Word documents, {00020906-0000-0000-C000-000000000046}.
  cfb->set_clsid(CfbWriter::kRoot, {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x46});
  if (auto s = cfb->add_stream(CfbWriter::kRoot, "WordDocument", streams.word_document); !s)
    return std::move(s).take_error();
  if (auto s = cfb->add_stream(CfbWriter::kRoot, "1Table", streams.table); !s)
    return std::move(s).take_error();
  if (auto s = cfb->add_stream(CfbWriter::kRoot, "Data", ""); !s) return std::move(s).take_error();
  return cfb->write_to(file);
}

// Every message of the run in one document.
class DocGathered : public GatheredDocument {
 public:
  DocGathered(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  Status add(const MessageFacts& message) override {
    add_message(paragraphs_, message);
    return {};
  }

  Status complete(bool keep_earlier_copy) override {
    if (paragraphs_.empty()) return {};
    auto written = write_new_file(
        dir_, name_, ".doc",
        [this](PendingFile& file) { return write_document(paragraphs_, file); }, keep_earlier_copy);
    return written ? Status() : std::move(written).take_error();
  }

 private:
  fs::path dir_;
  std::string name_;
  std::vector<WordParagraph> paragraphs_;
};

}  // namespace

std::unique_ptr<FormatWriter> make_doc_writer(WriterSettings settings) {
  return make_document_writer(
      std::move(settings), ".doc",
      [](const fs::path& dir, const std::string& name) {
        return std::make_unique<DocGathered>(dir, name);
      },
      [](const MessageFacts& message, PendingFile& file) {
        std::vector<WordParagraph> paragraphs;
        add_message(paragraphs, message);
        return write_document(paragraphs, file);
      });
}

}  // namespace qo::converter
