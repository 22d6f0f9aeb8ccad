// A zip archive written front to back into a pending file: entries stored or deflated (zlib), a
// central directory at the end. No ZIP64: an archive stays below 4 GiB.
//
// Error texts, exactly:
//   "The archive would be larger than 4 GiB"
//   "The archive would hold more than 65535 entries"
//   the texts of PendingFile::append
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output_files.h"
#include "records/result.h"

namespace qo::converter {

class ZipWriter {
 public:
  explicit ZipWriter(PendingFile& file) : file_(file) {}

  // Hands an entry's bytes to `put` in order, a piece at a time; answers put's first error.
  using Put = std::function<Status(std::string_view)>;
  using Fill = std::function<Status(const Put& put)>;

  // Adds the entry `name` holding `bytes`, stored as they are or deflated.
  Status add(std::string_view name, std::string_view bytes, bool deflate = true);
  // Adds the entry `name` deflated, its bytes made by `fill` while they are written, so a long
  // entry is never held whole: its header is filled in once they are all written.
  Status add_deflated(std::string_view name, const Fill& fill);
  // Writes the central directory; the archive is whole afterwards.
  Status finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc;
    uint32_t compressed;
    uint32_t size;
    uint32_t offset;
    uint16_t method;
  };
  Status put(std::string_view bytes);
  static void shared_fields(std::string& out, const Entry& e);
  static std::string local_header(const Entry& e);

  PendingFile& file_;
  std::vector<Entry> entries_;
  uint64_t offset_ = 0;
};

}  // namespace qo::converter
