// A message's file mapped read-only, so a writer reads its bytes where they lie on disk instead of
// a copy in memory. Pages a scan has passed are let go again, so of a large message only the
// stretch being read stays resident (the kernel reads a page back from the file when it is used).
#pragma once

#include <memory>
#include <string_view>

#include "mime/mime_message.h"
#include "output_files.h"
#include "records/result.h"

namespace qo::converter {

// Lets go of the whole pages of `mapping` (bytes mapped read-only and private) within `passed`;
// a stretch outside `mapping` is ignored.
void let_go_pages(std::string_view mapping, std::string_view passed);

class MappedMessage {
 public:
  // `file` mapped whole, or the error "Cannot read {folder}: the message file could not be read
  // back" (an empty file, or the mapping refused).
  static Result<std::unique_ptr<MappedMessage>> map(PendingFile file);
  MappedMessage(const MappedMessage&) = delete;
  MappedMessage& operator=(const MappedMessage&) = delete;
  ~MappedMessage();

  std::string_view bytes() const { return {at_, size_}; }
  // Lets go of the whole pages within `passed` (a stretch of bytes()); anything else is ignored.
  void let_go(std::string_view passed) const;
  // let_go as the mime parser's ScanPassed, for as long as this mapping lives.
  ScanPassed letting_go() const;

 private:
  MappedMessage(PendingFile file, const char* at);

  PendingFile file_;
  const char* at_;
  size_t size_;
};

}  // namespace qo::converter
