// csv: one file per folder (or one for all), a header row, then one row per message:
// Date (UTC "YYYY-MM-DD HH:MM:SS", else the Date header as written), From, To, Cc, Subject,
// Size (bytes), Attachments (names joined by "; ").
#include <string>

#include "csv_format.h"
#include "format_writer.h"
#include "gathered_files.h"

namespace qo::converter {
namespace {

std::string attachment_names(const MessageFacts& message) {
  std::string out;
  for (const auto& a : message.content.attachments) {
    if (!out.empty()) out += "; ";
    out += a.filename;
  }
  return out;
}

std::string message_row(const MessageFacts& m) {
  std::string date = m.date ? utc_timestamp(*m.date) : m.date_header;
  return csv_row(
      {date, m.from, m.to, m.cc, m.subject, std::to_string(m.bytes().size()), attachment_names(m)});
}

}  // namespace

std::unique_ptr<FormatWriter> make_csv_writer(WriterSettings settings) {
  GatheredFiles::Options options{
      .ext = ".csv",
      .prologue = csv_row({"Date", "From", "To", "Cc", "Subject", "Size", "Attachments"})};
  auto row = [](const std::string&, const MessageFacts& message, std::string& storage) {
    storage = message_row(message);
    return std::vector<std::string_view>{storage};
  };
  // A row names the attachments but shows no body: the bodies are never decoded.
  return make_gathering_writer(std::move(settings), std::move(options), std::move(row),
                               MessageParts::Listing);
}

}  // namespace qo::converter
