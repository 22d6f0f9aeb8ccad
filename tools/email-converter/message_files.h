// The frame of the formats that give every message files of its own in its folder (msg, pdf, png,
// odt, ott and doc one per message): the folder is made and the name chosen by the naming
// convention, the format writes the message's files under temporary names, and each file is
// flushed and given its final name only when every one of them was written whole; the writer's
// answer is the outcome.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format_writer.h"

namespace qo::converter {

// The files of one message, in its folder: one for most formats; a format that parts a message
// adds one per part, and they are named <name>_1, <name>_2, ...
class MessageFiles {
 public:
  explicit MessageFiles(fs::path dir) : dir_(std::move(dir)) {}

  const fs::path& dir() const { return dir_; }
  // Adds a file (the next part when the message has one already) that `body` writes.
  Status add(const FileBody& body);
  // Flushes the files and names them from `base` + `ext`, in order; stops at the first failure.
  Status commit(std::string_view base, std::string_view ext);

 private:
  fs::path dir_;
  std::vector<PendingFile> files_;
};

// Writes the files of one message.
using MessageBody = std::function<Status(const MessageFacts& message, MessageFiles& files)>;

// A writer that makes every message's files with `body`, named by the naming convention + `ext`.
std::unique_ptr<FormatWriter> make_message_files_writer(WriterSettings settings, std::string ext,
                                                        MessageBody body);

}  // namespace qo::converter
