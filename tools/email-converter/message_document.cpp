/*
 * Renders one message as JSON, plain text or an HTML article, sent into a FileText that gathers
 * output and appends it to its file in chunks of about kPartBytes. A plain-text body is read
 * through text_body_stretches a stretch at a time, and the JSON writer is emptied into the
 * FileText whenever its pending text reaches kPartBytes, so a long body or header block is never
 * held whole. An HTML body, and text converted from HTML, are held whole. html_page_around wraps
 * articles in a page whose content policy allows only data: and cid: images and inline styles.
 */
#include "message_document.h"

#include <fmt/format.h>

#include <algorithm>

#include "html_render.h"
#include "inline_images.h"
#include "records/base64.h"
#include "records/utf8.h"

namespace qo::converter {
namespace {

// The pictures the HTML body shows from the message's own parts ("cid:" addresses), as "data:"
// addresses that hold them, so that the page shows them by itself.
PictureAddress data_address_of_pictures(const EmailContent& content) {
  // The function captures `content` by reference and must not outlive the message. A non-cid
  // address or an unknown id gives nullopt; with a repeated id, the first picture wins.
  return [&content](std::string_view src) -> std::optional<std::string> {
    auto id = cid_of(src);
    if (!id) return std::nullopt;
    for (const auto& picture : content.inline_images)
      if (picture.content_id == *id)
        return "data:" + picture.mime_type + ";base64," + base64::encode(picture.data);
    return std::nullopt;
  };
}

std::string attachment_list(const MessageFacts& message) {
  std::string out;
  for (const auto& a : message.content.attachments) {
    if (!out.empty()) out += ", ";
    // Each attachment reads like "a.pdf (application/pdf, 1024 bytes)", separated by ", ".
    out += fmt::format("{} ({}, {} bytes)", a.filename, a.mime_type, a.size);
  }
  return out;
}

void write_attachments(JsonWriter& w, const MessageFacts& message) {
  w.key("attachments").begin_array();
  for (const auto& a : message.content.attachments)
    w.begin_object()
        .key("filename")
        .string(a.filename)
        .key("mimeType")
        .string(a.mime_type)
        .key("size")
        .unsigned_int(a.size)
        .end_object();
  w.end_array();
}

std::string header_row(std::string_view name, std::string_view value) {
  return fmt::format("<tr><th>{}</th><td>{}</td></tr>", name, escape_html(value));
}

}  // namespace

std::vector<HeaderLine> header_lines(const MessageFacts& message) {
  std::string names;
  for (const auto& a : message.content.attachments) {
    if (!names.empty()) names += ", ";
    names += a.filename;
  }
  std::vector<HeaderLine> lines = {{"From", message.from},
                                   {"To", message.to},
                                   {"Cc", message.cc},
                                   {"Date", message.date_header},
                                   {"Attachments", std::move(names)}};
  // Empty fields are dropped, so a message without Cc or attachments has no such lines.
  std::erase_if(lines, [](const HeaderLine& l) { return l.value.empty(); });
  return lines;
}

std::vector<std::string> body_lines(std::string_view body) {
  // Line by line, never the whole body copied: a long body is held once beside its lines.
  size_t end = body.find_last_not_of("\r\n");
  std::string_view text = body.substr(0, end == std::string_view::npos ? 0 : end + 1);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = std::min(text.find('\n', at), text.size());
    std::string& line = lines.emplace_back(text.substr(at, nl - at));
    // CRs are removed anywhere in the line, not only at its end: "a\r\nb" gives "a" and "b".
    std::erase(line, '\r');
    at = nl + 1;
  }
  return lines;
}

void FileText::add(std::string_view text) {
  // Small texts gather in held_. When the total would reach kPartBytes, held_ is written first; a
  // text that alone reaches kPartBytes is then written directly, and a smaller one starts a new
  // buffer.
  if (held_.size() + text.size() < kPartBytes) return void(held_.append(text));
  write(held_);
  held_.clear();
  if (text.size() >= kPartBytes) return write(text);
  held_.append(text);
}

Status FileText::done() {
  // done() must be called to write what is still held.
  write(held_);
  held_.clear();
  return status_;
}

void FileText::write(std::string_view bytes) {
  // After the first failure nothing more is written; status_ keeps that error for done().
  if (status_ && !bytes.empty()) status_ = file_.append(bytes);
}

void write_json_document(const std::string& folder, const MessageFacts& message, JsonStyle style,
                         FileText& out) {
  JsonWriter w(style);
  auto write_out = [&] {
    // Output is flushed whenever the writer's pending text reaches kPartBytes, after each header
    // field and each body stretch.
    if (w.text().size() >= FileText::kPartBytes) out.add(w.take_written());
  };
  w.begin_object();
  w.key("folder").string(folder);
  w.key("subject").string(message.subject);
  w.key("from").string(message.from);
  w.key("to").string(message.to);
  w.key("cc").string(message.cc);
  w.key("date").string(message.date_header);
  w.key("size").unsigned_int(message.bytes().size());
  w.key("headers").begin_array();
  // Header fields are listed only when a parsed MIME tree is present; otherwise the array stays
  // empty.
  if (message.mime) {
    auto field = [&](const MimeHeader& h) {
      w.begin_object()
          .key("name")
          .string(utf8::repaired(h.name))
          .key("value")
          .string(decode_header_text(h.raw_value))
          .end_object();
      write_out();
    };
    (void)for_each_header_field(message.bytes(), field, message.mime->scan_passed());
  }
  w.end_array();
  w.key("text");
  // The text body is streamed as one JSON string, in parts; a message without a text body gets
  // null.
  if (message.content.body_text) {
    w.begin_string();
    text_body_stretches(message, [&](std::string_view text) {
      w.string_part(text);
      write_out();
    });
    w.end_string();
  } else {
    w.null();
  }
  w.key("html").optional_string(message.content.body_html);
  write_attachments(w, message);
  w.end_object();
  out.add(w.take_written());
}

std::string_view body_as_text(const MessageFacts& message, std::string& converted) {
  const auto& content = message.content;
  if (content.body_text) return *content.body_text;
  // The returned view points into `converted`, so the caller's string must outlive it.
  if (content.body_html) return converted = html_to_text(*content.body_html);
  return {};
}

void write_text_document(const MessageFacts& message, FileText& out) {
  out.add(fmt::format("Subject: {}\nFrom: {}\nTo: {}\n", message.subject, message.from, message.to));
  if (!message.cc.empty()) out.add(fmt::format("Cc: {}\n", message.cc));
  out.add(fmt::format("Date: {}\n", message.date_header));
  if (!message.content.attachments.empty())
    out.add(fmt::format("Attachments: {}\n", attachment_list(message)));
  out.add("\n");
  // `last` starts as LF so that an empty body adds no newline.
  char last = '\n';  // the body's last character; none written yet
  auto body = [&](std::string_view text) {
    out.add(text);
    last = text.back();
  };
  if (message.content.body_text) {
    text_body_stretches(message, body);
  } else if (message.content.body_html) {
    std::string converted = html_to_text(*message.content.body_html);
    // An empty conversion is skipped, since body() reads the text's last byte.
    if (!converted.empty()) body(converted);
  }
  // This makes the document end with an LF.
  if (last != '\n') out.add("\n");
}

void write_html_article(const MessageFacts& message, FileText& out) {
  std::string head = "<article>\n<table class=\"headers\">";
  head += header_row("Subject", message.subject);
  head += header_row("From", message.from);
  head += header_row("To", message.to);
  if (!message.cc.empty()) head += header_row("Cc", message.cc);
  head += header_row("Date", message.date_header);
  if (!message.content.attachments.empty())
    head += header_row("Attachments", attachment_list(message));
  head += "</table>\n<div class=\"body\">";
  out.add(head);
  const auto& content = message.content;
  if (content.body_html) {
    CleanHtml clean =
        clean_html(*content.body_html, INT_MAX, data_address_of_pictures(content));
    out.add(clean.styles);
    out.add(clean.body);
  } else if (content.body_text) {
    out.add("<pre>");
    std::string escaped;
    text_body_stretches(message, [&](std::string_view text) {
      escaped.clear();
      // One buffer is reused for every stretch, so each escaped stretch is passed on and then
      // replaced.
      append_escaped(escaped, text);
      out.add(escaped);
    });
    out.add("</pre>");
  }
  out.add("</div>\n</article>\n");
}

std::string html_page(std::string_view title, std::string_view articles) {
  auto [before, after] = html_page_around(title);
  // The articles and the closing tags are appended to `before` in place, which becomes the page.
  return before.append(articles).append(after);
}

std::pair<std::string, std::string> html_page_around(std::string_view title) {
  // The title is HTML-escaped before it goes into the page.
  return {fmt::format("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                      "'none'; img-src data: cid:; style-src 'unsafe-inline'\">\n<title>{}"
                      "</title>\n</head>\n<body>\n",
                      escape_html(title)),
          "</body>\n</html>\n"};
}

}  // namespace qo::converter
