// eml and emlx: one file per message.
//   eml   the message bytes, unchanged
//   emlx  the byte count of the message in decimal and an LF, the message bytes unchanged, then an
//         XML property list with "date-received" (the Date header's moment in seconds since 1970,
//         else the time of writing), "flags" 0 and "subject"
#include <fmt/format.h>

#include <ctime>

#include "format_writer.h"
#include "gathered_files.h"
#include "html_render.h"

namespace qo::converter {
namespace {

std::string emlx_bytes(const MessageFacts& message) {
  std::string out = fmt::format("{}\n", message.raw.size());
  out += message.raw;
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  out += fmt::format("\t<key>date-received</key>\n\t<integer>{}</integer>\n",
                     static_cast<long long>(message.date.value_or(std::time(nullptr))));
  out += "\t<key>flags</key>\n\t<integer>0</integer>\n";
  out += fmt::format("\t<key>subject</key>\n\t<string>{}</string>\n", escape_html(message.subject));
  out += "</dict>\n</plist>\n";
  return out;
}

}  // namespace

std::unique_ptr<FormatWriter> make_message_file_writer(std::string_view format,
                                                       WriterSettings settings) {
  if (format == "emlx")
    return make_per_message_writer(
        std::move(settings), ".emlx",
        [](const std::string&, const MessageFacts& message) { return emlx_bytes(message); },
        MessageParts::Head);
  // The message bytes exactly as received.
  return make_per_message_writer(std::move(settings), ".eml", nullptr, MessageParts::Head);
}

}  // namespace qo::converter
