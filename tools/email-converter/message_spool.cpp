/*
 * Holds one message's bytes in memory_ until a spill directory is set and the total would pass
 * above_. At that point it moves them into a PendingFile that takes the rest. A failure to create
 * or write that file is kept in failure_ and drops the file. After it, later appends do nothing,
 * and the take functions return that failure. clear starts over.
 */
#include "message_spool.h"

#include <fmt/format.h>
#include <sys/mman.h>

namespace qo::converter {

void MessageSpool::spill_into(fs::path dir, size_t above) {
  dir_ = std::move(dir);
  above_ = above;
}

void MessageSpool::clear() {
  memory_.clear();
  file_.reset();
  failure_.reset();
}

void MessageSpool::append(std::string_view bytes) {
  if (failure_) return;
  // E.g. with above_ at 2 MiB, 1.5 MiB held and 1 MiB appended, the sum passes the bound and the
  // message spills.
  if (!file_ && (!dir_ || memory_.size() + bytes.size() <= above_)) {
    memory_.append(bytes);
    return;
  }
  if (!file_) {
    auto file = PendingFile::create(*dir_);
    if (file) {
      file_ = std::move(*file);
      if (Status s = file_->append(memory_); !s) failure_ = s.error();
    } else {
      failure_ = file.error();
    }
    memory_.clear();
    // Releases the buffer's capacity so the bytes are not kept beside the file.
    memory_.shrink_to_fit();
  }
  if (failure_) return file_.reset();
  if (Status s = file_->append(bytes); !s) {
    failure_ = s.error();
    file_.reset();
  }
}

Result<PendingFile> MessageSpool::take_file() {
  // The failure is returned once, then cleared.
  if (failure_) return err(*std::exchange(failure_, std::nullopt));
  if (!file_) return err("no message file");
  PendingFile file = std::move(*file_);
  file_.reset();
  return file;
}

Result<std::unique_ptr<MappedMessage>> MessageSpool::take_mapped() {
  auto file = take_file();
  if (!file) return std::move(file).take_error();
  return MappedMessage::map(std::move(*file));
}

Result<std::string> MessageSpool::take_all() {
  if (!spilled()) return std::move(memory_);
  auto file = take_file();
  if (!file) return std::move(file).take_error();
  std::optional<std::string> all = file->read_all();
  if (!all)
    return err(fmt::format("Cannot read {}: the message file could not be read back",
                           file->dir().string()));
  return std::move(*all);
}

MessageFacts read_file_head(const PendingFile& file) {
  // An empty file is read as no bytes, without mapping it.
  if (file.size() == 0) return read_message_head({});
  void* at = ::mmap(nullptr, file.size(), PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
  // If mapping fails, the whole file is read into memory instead.
  if (at == MAP_FAILED) return read_message_head(file.read_all().value_or(std::string()));
  const std::string_view bytes(static_cast<const char*>(at), file.size());
  MessageFacts facts =
      read_message_head(bytes, [bytes](std::string_view passed) { let_go_pages(bytes, passed); });
  ::munmap(at, file.size());
  return facts;
}

}  // namespace qo::converter
