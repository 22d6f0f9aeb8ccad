// mbox: one mboxrd file per folder (or one for all), split into numbered files when asked. A large
// message comes as a file and is quoted into its entry a part at a time.
#include <ctime>

#include "format_writer.h"
#include "gathered_files.h"
#include "mbox_format.h"

namespace qo::converter {
namespace {

// How much of a message file is read and quoted at a time.
constexpr size_t kPartBytes = size_t{1} << 20;

// The entry of a message held in `message` after its from line, a part at a time: the quoted
// bytes, an LF when they do not end with one, and the empty line.
Status quoted_entry_parts(const PendingFile& message, std::string_view from,
                          const std::function<Status(std::string_view)>& take) {
  MboxrdQuoter quoter;
  std::string out;
  char last = from.empty() ? '\n' : from.back();
  Status read = message.read_parts(kPartBytes, [&](std::string_view part) {
    out.clear();
    quoter.feed(part, out);
    last = part.back();
    return take(out);
  });
  if (!read) return read;
  out.clear();
  quoter.finish(out);
  if (last != '\n') out += '\n';
  out += '\n';
  return take(out);
}

Result<FileEntry> file_entry(const MessageFacts& head, const PendingFile& message) {
  auto from = std::make_shared<std::string>(from_line(head, std::time(nullptr)));
  uint64_t size = from->size();
  Status counted = quoted_entry_parts(message, *from, [&](std::string_view part) {
    size += part.size();
    return Status();
  });
  if (!counted) return std::move(counted).take_error();
  auto write = [from, &message](PendingFile& file) {
    if (Status s = file.append(*from); !s) return s;
    return quoted_entry_parts(message, *from,
                              [&file](std::string_view part) { return file.append(part); });
  };
  return FileEntry{size, std::move(write)};
}

}  // namespace

std::unique_ptr<FormatWriter> make_mbox_writer(WriterSettings settings) {
  GatheredFiles::Options options{.ext = ".mbox",
                                 .split_size = settings.split ? settings.split_size : 0};
  auto entry = [](const std::string&, const MessageFacts& message, std::string& storage) {
    storage = from_line(message, std::time(nullptr));
    return mboxrd_pieces(message, storage);
  };
  auto from_file = [](const std::string&, const MessageFacts& head, const PendingFile& message) {
    return file_entry(head, message);
  };
  return make_gathering_writer(std::move(settings), std::move(options), std::move(entry),
                               MessageParts::Head, std::move(from_file));
}

}  // namespace qo::converter
