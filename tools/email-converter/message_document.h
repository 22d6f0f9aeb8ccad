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

// {"folder","subject","from","to","cc","date","size","headers":[{"name","value"}...],
//  "text","html","attachments":[{"filename","mimeType","size"}...]}: header values decoded, "date"
// as written in the message, "size" its byte count, "text"/"html" the first such bodies or null.
std::string json_document(const std::string& folder, const MessageFacts& message, JsonStyle style);

// The body as text, for a rendering that does not use the HTML: the text body where it lies, else
// the HTML body as text (html_to_text) made into `converted`; empty when the message has neither.
std::string_view body_as_text(const MessageFacts& message, std::string& converted);

// Subject, From, To, Cc (when present), Date and Attachments lines, an empty line, then
// body_as_text. Ends with an LF. In pieces, written one after the other: `storage` holds all but
// a text body, which is not copied.
std::vector<std::string_view> text_document(const MessageFacts& message, std::string& storage);

// One <article> with the header lines as a table, the cleaned HTML body (or the text body in a
// <pre>) and the attachment list; every text escaped. Appended to `out`.
void html_article(const MessageFacts& message, std::string& out);

// A whole page around `articles`: UTF-8, a Content-Security-Policy that allows no load but inline
// styles and embedded images, and `title` escaped.
std::string html_page(std::string_view title, std::string_view articles);

// The page of html_page in its two parts, before and after the articles.
std::pair<std::string, std::string> html_page_around(std::string_view title);

}  // namespace qo::converter
