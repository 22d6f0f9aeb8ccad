/*
 * Writes a zip archive strictly in order through put, which counts the offset and refuses any byte
 * past 4 GiB. A stored entry gets its CRC and sizes before its header is written. A deflated entry
 * first gets a header with zeros, then its bytes stream through Deflater, and the header is
 * rewritten in place once CRC and sizes are known. Each entry is remembered in entries_ so that
 * finish, which must come after every add, can write the central directory and the end record.
 */
#include "zip_writer.h"

#include <zlib.h>

#include <limits>

#include "little_endian.h"

namespace qo::converter {
namespace {

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kVersion = 20;
// Flag bit 11 marks entry names as UTF-8.
constexpr uint16_t kUtf8Names = 1 << 11;
// 1980-01-01 00:00, the earliest time a zip entry can carry: the archive's bytes depend on its
// content alone.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

void le16(std::string& out, uint16_t v) { append_le(out, v, 2); }
void le32(std::string& out, uint32_t v) { append_le(out, v, 4); }

// A raw deflate stream, handed out in parts of kPartBytes as it is made.
class Deflater {
 public:
  static constexpr size_t kPartBytes = size_t{64} << 10;

  explicit Deflater(const ZipWriter::Put& out) : out_(out), part_(kPartBytes, '\0') {
    // Negative window bits give raw deflate with no zlib header or trailer, the form a zip entry
    // holds.
    deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    empty_part();
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates `bytes` (less than 4 GiB), handing out each part as it fills.
  Status add(std::string_view bytes) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    // A full part is handed out before each deflate call, so deflate always has room to write; the
    // loop ends once zlib has taken all input.
    while (z_.avail_in > 0) {
      if (auto s = hand_out_full_part(); !s) return s;
      deflate(&z_, Z_NO_FLUSH);
    }
    return {};
  }
  // Ends the stream and hands out the rest of it.
  Status finish() {
    // Z_FINISH can need several calls when the part fills; each pass empties a full part first.
    while (true) {
      if (auto s = hand_out_full_part(); !s) return s;
      if (deflate(&z_, Z_FINISH) == Z_STREAM_END) break;
    }
    // Only the filled front of the part is handed out: with 100 bytes of room left, 65436 of 65536
    // bytes go out.
    return out_(std::string_view(part_).substr(0, kPartBytes - z_.avail_out));
  }
  // total_out counts every compressed byte across all parts, giving the entry's compressed size.
  uint64_t size() const { return z_.total_out; }

 private:
  void empty_part() {
    z_.next_out = reinterpret_cast<Bytef*>(part_.data());
    z_.avail_out = static_cast<uInt>(kPartBytes);
  }
  Status hand_out_full_part() {
    if (z_.avail_out > 0) return {};
    Status s = out_(part_);
    empty_part();
    return s;
  }

  // Held by reference, so the Put must outlive the Deflater; in add_deflated, to_file is declared
  // before it.
  const ZipWriter::Put& out_;
  std::string part_;
  z_stream z_{};
};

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
  // offset_ is 64-bit, so the sum cannot wrap, and the limit covers headers and directory as well
  // as entry bytes.
  if (offset_ + bytes.size() > std::numeric_limits<uint32_t>::max())
    return err("The archive would be larger than 4 GiB");
  offset_ += bytes.size();
  return file_.append(bytes);
}

std::string ZipWriter::local_header(const Entry& e) {
  std::string head;
  le32(head, 0x04034b50);
  le16(head, kVersion);
  shared_fields(head, e);
  le16(head, 0);  // extra field
  head += e.name;
  return head;
}

Status ZipWriter::add(std::string_view name, std::string_view bytes, bool deflate) {
  // The deflated path reuses streaming, with a fill that hands over all bytes at once.
  if (deflate) return add_deflated(name, [bytes](const Put& put) { return put(bytes); });
  if (bytes.size() > std::numeric_limits<uint32_t>::max())
    return err("The archive would be larger than 4 GiB");
  Entry e{std::string(name),
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                      static_cast<uInt>(bytes.size()))),
          static_cast<uint32_t>(bytes.size()),
          static_cast<uint32_t>(bytes.size()),
          static_cast<uint32_t>(offset_),
          kStored};
  if (auto s = put(local_header(e)); !s) return s;
  if (auto s = put(bytes); !s) return s;
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::add_deflated(std::string_view name, const Fill& fill) {
  // The zero CRC and sizes are placeholders; the rewritten header has the same name and so the
  // same length, and it overwrites exactly these bytes.
  Entry e{std::string(name), 0, 0, 0, static_cast<uint32_t>(offset_), kDeflated};
  if (auto s = put(local_header(e)); !s) return s;
  const Put to_file = [this](std::string_view packed) { return put(packed); };
  Deflater deflater(to_file);
  uint64_t size = 0;
  uLong crc = crc32(0, nullptr, 0);
  // The running size is checked before the CRC is updated, so an entry of 4 GiB or more stops
  // before any of its bytes are deflated.
  Status filled = fill([&](std::string_view bytes) -> Status {
    size += bytes.size();
    if (size > std::numeric_limits<uint32_t>::max())
      return err("The archive would be larger than 4 GiB");
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return deflater.add(bytes);
  });
  if (!filled) return filled;
  if (auto s = deflater.finish(); !s) return s;
  e.crc = static_cast<uint32_t>(crc);
  e.compressed = static_cast<uint32_t>(deflater.size());
  e.size = static_cast<uint32_t>(size);
  // The header as it would have been written first, had the sizes been known.
  if (auto s = file_.write_at(e.offset, local_header(e)); !s) return s;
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
  // The directory starts where the last entry ended.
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
  // Checked before anything is written, so an archive with too many entries gets no partial
  // directory.
  if (entries_.size() > 0xFFFF) return err("The archive would hold more than 65535 entries");
  if (auto s = put(dir); !s) return s;
  return put(end);
}

}  // namespace qo::converter
