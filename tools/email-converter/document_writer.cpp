// json, txt and html: one file per message, or with "combineIntoSingleFile" one file for all:
//   json  a JSON array with one object per message (one a line)
//   txt   the renderings one after another, parted by a line of 72 "="
//   html  one page with an <article> per message
#include "format_writer.h"
#include "gathered_files.h"
#include "html_render.h"
#include "message_document.h"
#include "message_files.h"

namespace qo::converter {
namespace {

// Writes one message's document, or its entry of a gathered file, a part at a time.
using DocumentText = std::function<void(const std::string& folder, const MessageFacts&, FileText&)>;

Status write_document(const DocumentText& text, const std::string& folder,
                      const MessageFacts& message, PendingFile& file) {
  FileText out(file);
  text(folder, message, out);
  return out.done();
}

// Every message a file of its own holding `text`; a text body is read from its part as it is
// written, never held whole.
std::unique_ptr<FormatWriter> file_each(WriterSettings s, std::string ext, DocumentText text) {
  auto body = [text = std::move(text)](const std::string& folder, const MessageFacts& m,
                                       MessageFiles& files) {
    return files.add([&](PendingFile& file) { return write_document(text, folder, m, file); });
  };
  return make_message_files_writer(std::move(s), std::move(ext), std::move(body),
                                   MessageParts::TextInPart);
}

// Every message an entry `text` of the one gathered file.
std::unique_ptr<FormatWriter> gathered(WriterSettings s, GatheredFiles::Options o,
                                       DocumentText text) {
  auto entry = [text = std::move(text)](const std::string& folder, const MessageFacts& m,
                                        PendingFile& file) {
    return write_document(text, folder, m, file);
  };
  return make_streamed_gathering_writer(std::move(s), std::move(o), std::move(entry),
                                        MessageParts::TextInPart);
}

GatheredFiles::Options combined_html(std::string_view title) {
  std::string page = html_page(title, "\x01");
  size_t mark = page.find('\x01');
  return {.ext = ".html", .prologue = page.substr(0, mark), .epilogue = page.substr(mark + 1)};
}

std::unique_ptr<FormatWriter> json_writer(WriterSettings s) {
  if (!s.combine)
    return file_each(std::move(s), ".json", [](const auto& folder, const auto& m, auto& out) {
      write_json_document(folder, m, JsonStyle::Pretty, out);
      out.add("\n");
    });
  GatheredFiles::Options o{
      .ext = ".json", .prologue = "[\n", .epilogue = "\n]\n", .separator = ",\n"};
  return gathered(std::move(s), std::move(o), [](const auto& folder, const auto& m, auto& out) {
    write_json_document(folder, m, JsonStyle::Compact, out);
  });
}

std::unique_ptr<FormatWriter> text_writer(WriterSettings s) {
  if (!s.combine)
    return file_each(std::move(s), ".txt",
                     [](const auto&, const auto& m, auto& out) { write_text_document(m, out); });
  GatheredFiles::Options o{.ext = ".txt", .separator = std::string(72, '=') + "\n\n"};
  return gathered(std::move(s), std::move(o), [](const auto&, const auto& m, auto& out) {
    write_text_document(m, out);
    out.add("\n");
  });
}

std::unique_ptr<FormatWriter> html_writer(WriterSettings s) {
  if (!s.combine)
    return file_each(std::move(s), ".html", [](const auto&, const auto& m, auto& out) {
      auto [before, after] = html_page_around(m.subject);
      out.add(before);
      write_html_article(m, out);
      out.add(after);
    });
  GatheredFiles::Options o = combined_html(s.collection_name);
  return gathered(std::move(s), std::move(o),
                  [](const auto&, const auto& m, auto& out) { write_html_article(m, out); });
}

}  // namespace

std::unique_ptr<FormatWriter> make_document_writer(std::string_view format,
                                                   WriterSettings settings) {
  if (format == "json") return json_writer(std::move(settings));
  if (format == "txt") return text_writer(std::move(settings));
  return html_writer(std::move(settings));
}

}  // namespace qo::converter
