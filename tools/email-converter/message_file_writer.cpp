// eml and emlx: one file per message.
//   eml   the message bytes, unchanged
//   emlx  the byte count of the message in decimal and an LF, the message bytes unchanged, then an
//         XML property list with "date-received" (the Date header's moment in seconds since 1970,
//         else the time of writing), "flags" 0 and "subject"
// Both read only the message's header facts, and write a message handed over as a file from there
// (eml moves that file into place, emlx copies it a part at a time), so it is never held whole.
#include <fmt/format.h>

#include <array>
#include <ctime>

#include "format_writer.h"
#include "html_render.h"
#include "message_files.h"

namespace qo::converter {
namespace {

// Bytes of a message file copied at a time.
constexpr size_t kCopyPartBytes = size_t{1} << 20;

// What a format writes before and after the message bytes, which it keeps unchanged between them.
struct MessageFrame {
  std::string before;
  std::string after;
};
using FrameRenderer = std::function<MessageFrame(const MessageFacts& head, uint64_t size)>;

// `text` (UTF-8) as the text of a plist string: escaped, and without U+FFFE and U+FFFF, which
// XML cannot hold (escape_html drops the control characters).
std::string plist_text(std::string_view text) {
  constexpr std::string_view kLead = "\xEF\xBF";  // of U+FFC0 to U+FFFF
  std::string kept;
  size_t at = 0;
  for (size_t lead = text.find(kLead); lead != std::string_view::npos;
       lead = text.find(kLead, lead + kLead.size())) {
    const char last = lead + 2 < text.size() ? text[lead + 2] : '\0';
    if (last != '\xBE' && last != '\xBF') continue;
    kept.append(text.substr(at, lead - at));
    at = lead + 3;
  }
  kept.append(text.substr(at));
  return escape_html(kept);
}

MessageFrame emlx_frame(const MessageFacts& head, uint64_t size) {
  MessageFrame frame{.before = fmt::format("{}\n", size), .after = {}};
  std::string& out = frame.after;
  out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  out += fmt::format("\t<key>date-received</key>\n\t<integer>{}</integer>\n",
                     static_cast<long long>(head.date.value_or(std::time(nullptr))));
  out += "\t<key>flags</key>\n\t<integer>0</integer>\n";
  out += fmt::format("\t<key>subject</key>\n\t<string>{}</string>\n", plist_text(head.subject));
  out += "</dict>\n</plist>\n";
  return frame;
}

// The message's one file: the bytes in memory, within their frame when there is one.
MessageBody framed_body(FrameRenderer frame) {
  return [frame = std::move(frame)](const std::string&, const MessageFacts& message,
                                    MessageFiles& files) {
    return files.add([&](PendingFile& file) {
      if (!frame) return file.append(message.raw);
      const MessageFrame f = frame(message, message.raw.size());
      const std::array<std::string_view, 3> pieces = {f.before, message.raw, f.after};
      return file.append(pieces);
    });
  };
}

// The same for a message handed over as a file: without a frame that file is moved into place as
// it is; with one, a new file gets the frame and the message copied a part at a time.
MessageFileBody framed_file_body(FrameRenderer frame) {
  return [frame = std::move(frame)](const MessageFacts& head, PendingFile message,
                                    MessageFiles& files) -> Status {
    if (!frame) {
      if (Status moved = message.move_to(files.dir()); !moved) return moved;
      files.add(std::move(message));
      return {};
    }
    const MessageFrame f = frame(head, message.size());
    return files.add([&](PendingFile& file) {
      Status s = file.append(f.before);
      if (s)
        s = message.read_parts(kCopyPartBytes,
                               [&](std::string_view part) { return file.append(part); });
      return s ? file.append(f.after) : s;
    });
  };
}

std::unique_ptr<FormatWriter> make_framed_writer(WriterSettings settings, std::string ext,
                                                 const FrameRenderer& frame) {
  return make_message_files_writer(std::move(settings), std::move(ext), framed_body(frame),
                                   MessageParts::Head, framed_file_body(frame));
}

}  // namespace

std::unique_ptr<FormatWriter> make_message_file_writer(std::string_view format,
                                                       WriterSettings settings) {
  if (format == "emlx") return make_framed_writer(std::move(settings), ".emlx", emlx_frame);
  return make_framed_writer(std::move(settings), ".eml", nullptr);
}

}  // namespace qo::converter
