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
    out += fmt::format("{} ({}, {} bytes)", a.filename, a.mime_type, a.size);
  }
  return out;
}

void write_headers(JsonWriter& w, const MessageFacts& message) {
  w.key("headers").begin_array();
  if (message.mime)
    for (const auto& h : message.mime->root().headers)
      w.begin_object()
          .key("name")
          .string(utf8::repaired(h.name))
          .key("value")
          .string(decode_header_text(h.raw_value))
          .end_object();
  w.end_array();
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
    std::erase(line, '\r');
    at = nl + 1;
  }
  return lines;
}

std::string json_document(const std::string& folder, const MessageFacts& message, JsonStyle style) {
  JsonWriter w(style);
  w.begin_object();
  w.key("folder").string(folder);
  w.key("subject").string(message.subject);
  w.key("from").string(message.from);
  w.key("to").string(message.to);
  w.key("cc").string(message.cc);
  w.key("date").string(message.date_header);
  w.key("size").unsigned_int(message.bytes().size());
  write_headers(w, message);
  w.key("text").optional_string(message.content.body_text);
  w.key("html").optional_string(message.content.body_html);
  write_attachments(w, message);
  w.end_object();
  return std::move(w).take();
}

std::string_view body_as_text(const MessageFacts& message, std::string& converted) {
  const auto& content = message.content;
  if (content.body_text) return *content.body_text;
  if (content.body_html) return converted = html_to_text(*content.body_html);
  return {};
}

std::vector<std::string_view> text_document(const MessageFacts& message, std::string& storage) {
  std::string& out = storage;
  out = fmt::format("Subject: {}\nFrom: {}\nTo: {}\n", message.subject, message.from, message.to);
  if (!message.cc.empty()) out += fmt::format("Cc: {}\n", message.cc);
  out += fmt::format("Date: {}\n", message.date_header);
  if (!message.content.attachments.empty())
    out += fmt::format("Attachments: {}\n", attachment_list(message));
  out += '\n';
  const size_t head = out.size();
  std::string converted;
  std::string_view body = body_as_text(message, converted);
  if (!converted.empty()) {
    out += converted;
    body = std::string_view(out).substr(head);
  }
  std::vector<std::string_view> pieces = {std::string_view(out).substr(0, head)};
  if (body.empty()) return pieces;
  pieces.push_back(body);
  if (body.back() != '\n') pieces.push_back("\n");
  return pieces;
}

void html_article(const MessageFacts& message, std::string& out) {
  out += "<article>\n<table class=\"headers\">";
  out += header_row("Subject", message.subject);
  out += header_row("From", message.from);
  out += header_row("To", message.to);
  if (!message.cc.empty()) out += header_row("Cc", message.cc);
  out += header_row("Date", message.date_header);
  if (!message.content.attachments.empty())
    out += header_row("Attachments", attachment_list(message));
  out += "</table>\n<div class=\"body\">";
  const auto& content = message.content;
  if (content.body_html) {
    CleanHtml clean =
        clean_html(*content.body_html, INT_MAX, data_address_of_pictures(content));
    out += clean.styles + clean.body;
  } else if (content.body_text) {
    // Room for the whole escaped text and what follows it: a long text is held once more.
    out.reserve(out.size() + escaped_size(*content.body_text) + 256);
    out += "<pre>";
    append_escaped(out, *content.body_text);
    out += "</pre>";
  }
  out += "</div>\n</article>\n";
}

std::string html_page(std::string_view title, std::string_view articles) {
  auto [before, after] = html_page_around(title);
  return before.append(articles).append(after);
}

std::pair<std::string, std::string> html_page_around(std::string_view title) {
  return {fmt::format("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                      "'none'; img-src data: cid:; style-src 'unsafe-inline'\">\n<title>{}"
                      "</title>\n</head>\n<body>\n",
                      escape_html(title)),
          "</body>\n</html>\n"};
}

}  // namespace qo::converter
