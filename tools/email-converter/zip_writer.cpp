#include "zip_writer.h"

#include <zlib.h>

#include <limits>

#include "little_endian.h"

namespace qo::converter {
namespace {

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kVersion = 20;
constexpr uint16_t kUtf8Names = 1 << 11;
// 1980-01-01 00:00, the earliest time a zip entry can carry: the archive's bytes depend on its
// content alone.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

void le16(std::string& out, uint16_t v) { append_le(out, v, 2); }
void le32(std::string& out, uint32_t v) { append_le(out, v, 4); }

// `bytes` as a raw deflate stream.
std::string deflated(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// What the local and the central header of an entry share, from the flags to the name's length.
void ZipWriter::shared_fields(std::string& out, const Entry& e) {
  le16(out, kUtf8Names);
  le16(out, e.method);
  le16(out, 0);
  le16(out, kDosDate);
  le32(out, e.crc);
  le32(out, e.compressed);
  le32(out, e.size);
  le16(out, static_cast<uint16_t>(e.name.size()));
}

Status ZipWriter::put(std::string_view bytes) {
  if (offset_ + bytes.size() > std::numeric_limits<uint32_t>::max())
    return err("The archive would be larger than 4 GiB");
  offset_ += bytes.size();
  return file_.append(bytes);
}

Status ZipWriter::add(std::string_view name, std::string_view bytes, bool deflate) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max())
    return err("The archive would be larger than 4 GiB");
  std::string packed = deflate ? deflated(bytes) : std::string();
  std::string_view data = deflate ? std::string_view(packed) : bytes;
  Entry e{std::string(name),
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                      static_cast<uInt>(bytes.size()))),
          static_cast<uint32_t>(data.size()),
          static_cast<uint32_t>(bytes.size()),
          static_cast<uint32_t>(offset_),
          deflate ? kDeflated : kStored};
  std::string head;
  le32(head, 0x04034b50);
  le16(head, kVersion);
  shared_fields(head, e);
  le16(head, 0);  // extra field
  head += e.name;
  if (auto s = put(head); !s) return s;
  if (auto s = put(data); !s) return s;
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::finish() {
  std::string dir;
  for (const Entry& e : entries_) {
    le32(dir, 0x02014b50);
    le16(dir, kVersion);
    le16(dir, kVersion);
    shared_fields(dir, e);
    le16(dir, 0);  // extra field
    le16(dir, 0);  // comment
    le16(dir, 0);  // disk
    le16(dir, 0);  // internal attributes
    le32(dir, 0);  // external attributes
    le32(dir, e.offset);
    dir += e.name;
  }
  uint32_t start = static_cast<uint32_t>(offset_);
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<uint16_t>(entries_.size()));
  le16(end, static_cast<uint16_t>(entries_.size()));
  le32(end, static_cast<uint32_t>(dir.size()));
  le32(end, start);
  le16(end, 0);
  if (entries_.size() > 0xFFFF) return err("The archive would hold more than 65535 entries");
  if (auto s = put(dir); !s) return s;
  return put(end);
}

}  // namespace qo::converter
