/*
 * Maps a pending message file read-only and private so its bytes are read in place, and unmaps it
 * when destroyed. The object owns the PendingFile beside the mapping. letting_go hands out a
 * callback that captures this, so the callback must not run after the MappedMessage is gone.
 */
#include "mapped_message.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qo::converter {

Result<std::unique_ptr<MappedMessage>> MappedMessage::map(PendingFile file) {
  // mmap refuses a zero length, so an empty file counts as a failed mapping without calling it.
  void* at = file.size() == 0
                 ? MAP_FAILED
                 : ::mmap(nullptr, file.size(), PROT_READ, MAP_PRIVATE, file.descriptor(), 0);
  if (at == MAP_FAILED)
    return err(fmt::format("Cannot read {}: the message file could not be read back",
                           file.dir().string()));
  return std::unique_ptr<MappedMessage>(
      new MappedMessage(std::move(file), static_cast<const char*>(at)));
}

MappedMessage::MappedMessage(PendingFile file, const char* at)
    : file_(std::move(file)), at_(at), size_(file_.size()) {}

MappedMessage::~MappedMessage() { ::munmap(const_cast<char*>(at_), size_); }

void let_go_pages(std::string_view mapping, std::string_view passed) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto mapped = reinterpret_cast<uintptr_t>(mapping.data());
  const auto begin = reinterpret_cast<uintptr_t>(passed.data());
  const uintptr_t end = begin + passed.size();
  if (begin < mapped || end > mapped + mapping.size()) return;
  // Only whole pages inside `passed` are dropped: begin rounds up and end rounds down. With
  // 4096-byte pages, bytes 100..9000 give first 4096 and last 8192, so one page is dropped.
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = end / page * page;
  // The mapping is private and never written: its dropped pages read again from the file.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void MappedMessage::let_go(std::string_view passed) const { let_go_pages(bytes(), passed); }

ScanPassed MappedMessage::letting_go() const {
  return [this](std::string_view passed) { let_go(passed); };
}

}  // namespace qo::converter
