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
  std::string text(body);
  std::erase(text, '\r');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, nl - at));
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

std::string body_as_text(const MessageFacts& message) {
  const auto& content = message.content;
  if (content.body_text) return *content.body_text;
  if (content.body_html) return html_to_text(*content.body_html);
  return {};
}

std::string text_document(const MessageFacts& message) {
  std::string out =
      fmt::format("Subject: {}\nFrom: {}\nTo: {}\n", message.subject, message.from, message.to);
  if (!message.cc.empty()) out += fmt::format("Cc: {}\n", message.cc);
  out += fmt::format("Date: {}\n", message.date_header);
  if (!message.content.attachments.empty())
    out += fmt::format("Attachments: {}\n", attachment_list(message));
  out += '\n';
  out += body_as_text(message);
  if (out.back() != '\n') out += '\n';
  return out;
}

std::string html_article(const MessageFacts& message) {
  std::string out = "<article>\n<table class=\"headers\">";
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
    out += "<pre>" + escape_html(*content.body_text) + "</pre>";
  }
  out += "</div>\n</article>\n";
  return out;
}

std::string html_page(std::string_view title, std::string_view articles) {
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src data: cid:; style-src 'unsafe-inline'\">\n<title>{}</title>\n</head>\n<body>\n{}"
      "</body>\n</html>\n",
      escape_html(title), articles);
}

}  // namespace qo::converter
