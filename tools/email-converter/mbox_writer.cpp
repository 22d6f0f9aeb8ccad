// mbox: one mboxrd file per folder (or one for all), split into numbered files when asked. A large
// message comes as a file and is quoted into its entry a part at a time.
#include <ctime>

#include "format_writer.h"
#include "gathered_files.h"
#include "mbox_format.h"

namespace qo::converter {

std::unique_ptr<FormatWriter> make_mbox_writer(WriterSettings settings) {
  GatheredFiles::Options options{.ext = ".mbox",
                                 .split_size = settings.split ? settings.split_size : 0};
  auto entry = [](const std::string&, const MessageFacts& message, std::string& storage) {
    storage = from_line(message, std::time(nullptr));
    return mboxrd_pieces(message, storage);
  };
  auto from_file = [](const std::string&, const MessageFacts& head, const PendingFile& message) {
    return mboxrd_file_entry(head, message, std::time(nullptr));
  };
  return make_gathering_writer(std::move(settings), std::move(options), std::move(entry),
                               MessageParts::Head, std::move(from_file));
}

}  // namespace qo::converter
