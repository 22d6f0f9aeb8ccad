// Readable and data renderings of one message: JSON, plain text and HTML.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message_facts.h"
#include "records/json_writer.h"

namespace qo::converter {

// The header lines the drawn and word-processor renderings show under the subject: "From", "To",
// "Cc", "Date" (as written) and "Attachments" (the names, comma-parted), each only when not empty.
struct HeaderLine {
  std::string_view label;
  std::string value;
};
std::vector<HeaderLine> header_lines(const MessageFacts& message);

// The lines of a text body, without carriage returns and without the line breaks at its end.
std::vector<std::string> body_lines(std::string_view body);

// Appends to a file through a buffer, so that a rendering as long as a message's text is written
// out in parts of about kPartBytes and never held whole. The first failure to write is kept.
class FileText {
 public:
  static constexpr size_t kPartBytes = size_t{64} << 10;
  explicit FileText(PendingFile& file) : file_(file) {}
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  void add(std::string_view text);
  // Writes what is held; the first failure of any write.
  Status done();

 private:
  void write(std::string_view bytes);
  PendingFile& file_;
  std::string held_;
  Status status_;
};

// {"folder","subject","from","to","cc","date","size","headers":[{"name","value"}...],
//  "text","html","attachments":[{"filename","mimeType","size"}...]}: header values decoded, "date"
// as written in the message, "size" its byte count, "text"/"html" the first such bodies or null.
void write_json_document(const std::string& folder, const MessageFacts& message, JsonStyle style,
                         FileText& out);

// The body as text, for a rendering that does not use the HTML: the text body where it lies, else
// the HTML body as text (html_to_text) made into `converted`; empty when the message has neither.
std::string_view body_as_text(const MessageFacts& message, std::string& converted);

// Subject, From, To, Cc (when present), Date and Attachments lines, an empty line, then the text
// body (text_body_stretches), else the HTML body as text (html_to_text). Ends with an LF.
void write_text_document(const MessageFacts& message, FileText& out);

// One <article> with the header lines as a table, the cleaned HTML body (or the text body in a
// <pre>) and the attachment list; every text escaped.
void write_html_article(const MessageFacts& message, FileText& out);

// A whole page around `articles`: UTF-8, a Content-Security-Policy that allows no load but inline
// styles and embedded images, and `title` escaped.
std::string html_page(std::string_view title, std::string_view articles);

// The page of html_page in its two parts, before and after the articles.
std::pair<std::string, std::string> html_page_around(std::string_view title);

}  // namespace qo::converter
