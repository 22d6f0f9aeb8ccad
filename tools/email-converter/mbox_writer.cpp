// mbox: one mboxrd file per folder (or one for all), split into numbered files when asked.
#include <ctime>

#include "format_writer.h"
#include "gathered_files.h"
#include "mbox_format.h"

namespace qo::converter {

std::unique_ptr<FormatWriter> make_mbox_writer(WriterSettings settings) {
  GatheredFiles::Options options{.ext = ".mbox",
                                 .split_size = settings.split ? settings.split_size : 0};
  return make_gathering_writer(std::move(settings), std::move(options),
                               [](const std::string&, const MessageFacts& message) {
                                 return mboxrd_entry(message, std::time(nullptr));
                               });
}

}  // namespace qo::converter
