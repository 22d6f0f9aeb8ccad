// json, txt and html: one file per message, or with "combineIntoSingleFile" one file for all:
//   json  a JSON array with one object per message (one a line)
//   txt   the renderings one after another, parted by a line of 72 "="
//   html  one page with an <article> per message
#include "format_writer.h"
#include "gathered_files.h"
#include "html_render.h"
#include "message_document.h"

namespace qo::converter {
namespace {

GatheredFiles::Options combined_html(std::string_view title) {
  std::string page = html_page(title, "\x01");
  size_t mark = page.find('\x01');
  return {.ext = ".html", .prologue = page.substr(0, mark), .epilogue = page.substr(mark + 1)};
}

std::unique_ptr<FormatWriter> json_writer(WriterSettings s) {
  if (!s.combine)
    return make_per_message_writer(std::move(s), ".json",
                                   [](const auto& folder, const auto& m, std::string& storage) {
                                     storage = json_document(folder, m, JsonStyle::Pretty);
                                     return std::vector<std::string_view>{storage, "\n"};
                                   });
  GatheredFiles::Options o{
      .ext = ".json", .prologue = "[\n", .epilogue = "\n]\n", .separator = ",\n"};
  return make_gathering_writer(std::move(s), std::move(o), [](const auto& folder, const auto& m) {
    return json_document(folder, m, JsonStyle::Compact);
  });
}

std::unique_ptr<FormatWriter> text_writer(WriterSettings s) {
  if (!s.combine)
    return make_per_message_writer(
        std::move(s), ".txt",
        [](const auto&, const auto& m, std::string& storage) { return text_document(m, storage); });
  GatheredFiles::Options o{.ext = ".txt", .separator = std::string(72, '=') + "\n\n"};
  auto entry = [](const auto&, const auto& m, std::string& storage) {
    std::vector<std::string_view> pieces = text_document(m, storage);
    pieces.push_back("\n");
    return pieces;
  };
  return make_gathering_writer(std::move(s), std::move(o), std::move(entry),
                               MessageParts::Everything);
}

std::unique_ptr<FormatWriter> html_writer(WriterSettings s) {
  if (!s.combine)
    return make_per_message_writer(std::move(s), ".html",
                                   [](const auto&, const auto& m, std::string& storage) {
                                     auto [before, after] = html_page_around(m.subject);
                                     storage = std::move(before);
                                     html_article(m, storage);
                                     storage += after;
                                     return std::vector<std::string_view>{storage};
                                   });
  GatheredFiles::Options o = combined_html(s.collection_name);
  return make_gathering_writer(std::move(s), std::move(o), [](const auto&, const auto& m) {
    std::string article;
    html_article(m, article);
    return article;
  });
}

}  // namespace

std::unique_ptr<FormatWriter> make_document_writer(std::string_view format,
                                                   WriterSettings settings) {
  if (format == "json") return json_writer(std::move(settings));
  if (format == "txt") return text_writer(std::move(settings));
  return html_writer(std::move(settings));
}

}  // namespace qo::converter
