/*
 * Builds a version 3 compound file from storages and streams that are added one by one, then
 * written out in a single pass. create() opens a hidden temporary file and makes the root entry,
 * and add_storage() and add_stream() record entries after checking their names. append() keeps a
 * short stream's bytes in memory and moves them to the temporary file once its size reaches 4096
 * bytes. write_to() runs build_trees(), place_sectors() and fill_tables() in that order, because
 * each needs the fields the one before it set. It then writes the header, the large streams, the
 * mini stream, the mini FAT, the directory, the FAT and the DIFAT in the same order that
 * place_sectors() gave out sector numbers.
 */
#include "cfb_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "little_endian.h"

namespace qo::converter {
namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint64_t kMiniStreamCutoff = 4096;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kIdsPerSector = kSectorSize / 4;
constexpr uint32_t kHeaderDifatSlots = 109;
constexpr uint64_t kMaxStreamSize = 0x7FFFFFFF;
constexpr size_t kMaxNameUnits = 31;

constexpr uint32_t kFreeSector = 0xFFFFFFFF;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

constexpr uint8_t kStorage = 1, kStream = 2, kRootStorage = 5;

// Rounds up to whole units: units(4097, 512) is 9.
uint64_t units(uint64_t bytes, uint64_t unit) { return (bytes + unit - 1) / unit; }

void pad_to(std::string& out, uint64_t multiple, char fill = '\0') {
  // An empty string stays empty, since units(0, m) is 0; that is why no mini stream bytes are
  // written when there are no small streams.
  out.append(units(out.size(), multiple) * multiple - out.size(), fill);
}

std::string error_text(const fs::path& dir, int errnum) {
  return fmt::format("Cannot write {}: {}", dir.string(), std::strerror(errnum));
}

// A temporary file nobody else can see: unnamed where the file system allows it, else unlinked
// as soon as it is made.
int open_unnamed_temp(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only the errors a file system or kernel without O_TMPFILE gives lead to the named fallback;
  // any other failure is returned as it is.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::string templ = (dir / ".qo-cfb-XXXXXX").string();
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(templ.c_str());
  return fd;
}

std::optional<std::u16string> entry_name(std::string_view name) {
  // Invalid UTF-8 also gives nullopt, through the null result of the conversion.
  if (name.empty() || name.find_first_of("/\\:!") != std::string_view::npos) return std::nullopt;
  glong count = 0;
  gunichar2* units16 =
      g_utf8_to_utf16(name.data(), static_cast<glong>(name.size()), nullptr, &count, nullptr);
  if (!units16) return std::nullopt;
  std::u16string out(reinterpret_cast<const char16_t*>(units16), static_cast<size_t>(count));
  g_free(units16);
  // The directory's name field is 64 bytes including a two-byte terminator, so at most 31 UTF-16
  // code units fit.
  if (out.size() > kMaxNameUnits) return std::nullopt;
  return out;
}

// Only ASCII letters are folded, so names differing in other letters' case count as different.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - u'a' + u'A' : c; }

// The order of siblings in a directory tree: shorter names first, then by upper-cased code units.
bool name_less(const std::u16string& a, const std::u16string& b) {
  // A shorter name always sorts first, so "Zz" comes before "abc" whatever the letters are.
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return upper(a[i]) < upper(b[i]);
  return false;
}

// A name as the directory compares it: two names that are equal this way cannot be siblings.
std::u16string compared_name(std::u16string name) {
  for (char16_t& c : name) c = upper(c);
  return name;
}

std::string table_bytes(const std::vector<uint32_t>& table) {
  std::string out;
  for (uint32_t v : table) append_le(out, v, 4);
  return out;
}

}  // namespace

// Where everything lies, in sectors, in the order it is written.
struct CfbWriter::Layout {
  uint32_t sectors = 0;  // sectors used so far
  uint32_t mini_sectors = 0;
  uint32_t mini_stream_start = kEndOfChain, mini_stream_sectors = 0;
  uint32_t mini_fat_start = kEndOfChain, mini_fat_sectors = 0;
  uint32_t directory_start = 0, directory_sectors = 0;
  uint32_t fat_start = 0, fat_sectors = 0;
  uint32_t difat_start = kEndOfChain, difat_sectors = 0;
  std::vector<uint32_t> fat;
  std::vector<uint32_t> mini_fat;
  std::vector<EntryId> big;    // streams in sectors of their own
  std::vector<EntryId> small;  // streams in the mini stream

  // Sectors are handed out consecutively, and sector numbers count from the first sector after the
  // 512-byte header.
  uint32_t take(uint64_t count) {
    uint32_t start = sectors;
    sectors += static_cast<uint32_t>(count);
    return start;
  }
  static void chain(std::vector<uint32_t>& table, uint32_t start, uint32_t count) {
    // kEndOfChain as a start marks a region that was never allocated, such as an absent mini
    // stream. Start 5 with count 3 gives table[5]=6, table[6]=7, table[7]=kEndOfChain.
    if (start == kEndOfChain) return;
    for (uint32_t i = 0; i < count; ++i)
      table[start + i] = (i + 1 == count) ? kEndOfChain : start + i + 1;
  }
};

CfbWriter::Entry CfbWriter::make_entry(std::u16string name, std::string shown, uint8_t type,
                                       EntryId parent) {
  Entry e;
  e.name = std::move(name);
  e.shown_name = std::move(shown);
  e.type = type;
  e.parent = parent;
  return e;
}

Result<CfbWriter> CfbWriter::create(const fs::path& temp_dir) {
  int fd = open_unnamed_temp(temp_dir);
  if (fd < 0) return err(error_text(temp_dir, errno));
  CfbWriter w;
  w.temp_fd_ = fd;
  w.temp_dir_ = temp_dir;
  // The root is entry 0 (kRoot) and names itself as its parent.
  w.entries_.push_back(make_entry(u"Root Entry", "Root Entry", kRootStorage, 0));
  return w;
}

// The members start at their defaults, temp_fd_ being -1, so the move assignment closes nothing of
// this object.
CfbWriter::CfbWriter(CfbWriter&& other) noexcept { *this = std::move(other); }

CfbWriter& CfbWriter::operator=(CfbWriter&& other) noexcept {
  if (this != &other) {
    if (temp_fd_ >= 0) ::close(temp_fd_);
    temp_fd_ = std::exchange(other.temp_fd_, -1);
    temp_dir_ = std::move(other.temp_dir_);
    temp_size_ = std::exchange(other.temp_size_, 0);
    entries_ = std::move(other.entries_);
    child_names_ = std::move(other.child_names_);
  }
  return *this;
}

CfbWriter::~CfbWriter() {
  if (temp_fd_ >= 0) ::close(temp_fd_);
}

Result<CfbWriter::EntryId> CfbWriter::add_entry(EntryId parent, std::string_view name,
                                                uint8_t type) {
  auto wide = entry_name(name);
  if (!wide)
    return err(fmt::format(
        "Compound file name \"{}\" is not 1 to 31 characters without /, \\, : or !", name));
  // The name is claimed before the entry is pushed; a duplicate therefore leaves entries_ and the
  // parent's children untouched.
  if (!child_names_.emplace(parent, compared_name(*wide)).second)
    return err(fmt::format("Compound file entry \"{}\" exists twice in one storage", name));
  auto id = static_cast<EntryId>(entries_.size());
  entries_.push_back(make_entry(std::move(*wide), std::string(name), type, parent));
  entries_[parent].children.push_back(id);
  return id;
}

Result<CfbWriter::EntryId> CfbWriter::add_storage(EntryId parent, std::string_view name,
                                                  const Clsid& clsid) {
  auto id = add_entry(parent, name, kStorage);
  if (id) entries_[*id].clsid = clsid;
  return id;
}

Result<CfbWriter::EntryId> CfbWriter::add_stream(EntryId parent, std::string_view name) {
  return add_entry(parent, name, kStream);
}

Result<CfbWriter::EntryId> CfbWriter::add_stream(EntryId parent, std::string_view name,
                                                 std::string_view bytes) {
  auto id = add_stream(parent, name);
  if (!id) return id;
  if (auto s = append(*id, bytes); !s) return std::move(s).take_error();
  return id;
}

void CfbWriter::set_clsid(EntryId storage, const Clsid& clsid) { entries_[storage].clsid = clsid; }

Status CfbWriter::spill(Entry& e, std::string_view bytes) {
  uint64_t offset = temp_size_;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(temp_fd_, bytes.data(), bytes.size(), static_cast<off_t>(temp_size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(error_text(temp_dir_, errno));
    temp_size_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // All streams share one temporary file, so a stream keeps one extent per run of its own appends.
  // A write that directly follows the stream's previous one only grows its last extent.
  if (!e.spilled.empty() && e.spilled.back().offset + e.spilled.back().size == offset)
    e.spilled.back().size += temp_size_ - offset;
  else
    e.spilled.push_back({offset, temp_size_ - offset});
  return {};
}

Status CfbWriter::append(EntryId stream, std::string_view bytes) {
  Entry& e = entries_[stream];
  // Checked before size is updated, so a rejected append leaves the stream as it was.
  if (e.size + bytes.size() > kMaxStreamSize)
    return err(fmt::format("Compound file stream \"{}\" is larger than 2 GiB", e.shown_name));
  e.size += bytes.size();
  // A stream stays in memory only while it has never spilled and its total is under 4096. For
  // example, 4000 held bytes plus an append of 200 make 4200: the 4000 bytes are spilled first,
  // then the 200, so the order is kept.
  if (e.spilled.empty() && e.size < kMiniStreamCutoff) {
    e.small.append(bytes);
    return {};
  }
  if (!e.small.empty()) {
    std::string held = std::move(e.small);
    // A moved-from string is only valid but unspecified, so clearing it makes the small buffer
    // surely empty.
    e.small.clear();
    if (auto s = spill(e, held); !s) return s;
  }
  return spill(e, bytes);
}

Status CfbWriter::copy_spilled(const Entry& e, PendingFile& out) const {
  constexpr size_t kChunk = 1 << 20;
  std::string buffer;
  for (const Extent& x : e.spilled) {
    for (uint64_t done = 0; done < x.size;) {
      buffer.resize(static_cast<size_t>(std::min<uint64_t>(kChunk, x.size - done)));
      ssize_t n =
          ::pread(temp_fd_, buffer.data(), buffer.size(), static_cast<off_t>(x.offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 bytes means the file is shorter than the extent says, and it is reported as
      // EIO.
      if (n <= 0) return err(error_text(temp_dir_, n < 0 ? errno : EIO));
      buffer.resize(static_cast<size_t>(n));
      if (auto s = out.append(buffer); !s) return s;
      done += static_cast<uint64_t>(n);
    }
  }
  // Each large stream fills whole sectors so the next one starts on its own sector: 5000 bytes
  // take 10 sectors and get 120 zero bytes.
  std::string padding(units(e.size, kSectorSize) * kSectorSize - e.size, '\0');
  return out.append(padding);
}

// Siblings become a tree balanced by splitting at the middle, so every missing child lies on the
// last two levels. Nodes on the deepest level (below the root) are red, all others black: each
// path then passes the same number of black nodes and no red node has a red child.
CfbWriter::EntryId CfbWriter::build_subtree(std::vector<EntryId>& sorted, size_t begin, size_t end,
                                            int depth, int deepest) {
  if (begin == end) return kNoStream;
  size_t middle = begin + (end - begin) / 2;
  Entry& node = entries_[sorted[middle]];
  // The depth > 0 test keeps the root black when a storage has a single child.
  node.red = depth == deepest && depth > 0;
  EntryId left = build_subtree(sorted, begin, middle, depth + 1, deepest);
  EntryId right = build_subtree(sorted, middle + 1, end, depth + 1, deepest);
  entries_[sorted[middle]].left = left;
  entries_[sorted[middle]].right = right;
  return sorted[middle];
}

void CfbWriter::build_tree(EntryId storage) {
  std::vector<EntryId> sorted = entries_[storage].children;
  std::sort(sorted.begin(), sorted.end(),
            [&](EntryId a, EntryId b) { return name_less(entries_[a].name, entries_[b].name); });
  int deepest = 0;
  while ((size_t{2} << deepest) - 1 < sorted.size()) ++deepest;
  entries_[storage].child = build_subtree(sorted, 0, sorted.size(), 0, deepest);
}

std::string CfbWriter::directory_bytes() const {
  std::string out;
  for (const Entry& e : entries_) {
    std::string name;
    for (char16_t c : e.name) append_le(name, c, 2);
    // The stored name length counts bytes including the terminator: "Root Entry" gives 22.
    uint64_t name_bytes = name.size() + 2;
    name.resize(64, '\0');
    out += name;
    append_le(out, name_bytes, 2);
    out += static_cast<char>(e.type);
    // The color byte is 0 for red and 1 for black.
    out += static_cast<char>(e.red ? 0 : 1);
    append_le(out, e.left, 4);
    append_le(out, e.right, 4);
    append_le(out, e.type == kStream ? kNoStream : e.child, 4);
    out.append(reinterpret_cast<const char*>(e.clsid.data()), e.clsid.size());
    append_le(out, 0, 4);  // state bits
    out.append(16, '\0');  // creation and modification times
    append_le(out, e.start, 4);
    // A storage stores size 0, while the root's size is that of the mini stream, set in
    // place_sectors().
    append_le(out, e.type == kStorage ? 0 : e.size, 8);
  }
  // Each unused entry is 128 bytes: 68 zero bytes of name, length, type and color, then three
  // kNoStream IDs, then 48 zero bytes. Four entries fill a sector.
  while (out.size() % kSectorSize != 0) {  // unused entries
    out.append(64 + 2 + 2, '\0');
    append_le(out, kNoStream, 4);
    append_le(out, kNoStream, 4);
    append_le(out, kNoStream, 4);
    out.append(kEntrySize - 80, '\0');
  }
  return out;
}

void CfbWriter::build_trees() {
  for (Entry& e : entries_) {
    // The fields are reset first because build_subtree() sets links only for entries inside a
    // tree, and the root belongs to none.
    e.left = e.right = e.child = kNoStream;
    e.red = false;
  }
  for (EntryId id = 0; id < entries_.size(); ++id)
    if (entries_[id].type != kStream) build_tree(id);
}

// Long streams first, each in sectors of its own; then the mini stream, the mini FAT and the
// directory; then the FAT and the DIFAT, which cover themselves too.
void CfbWriter::place_sectors(Layout& l) {
  for (EntryId id = 0; id < entries_.size(); ++id) {
    Entry& e = entries_[id];
    // Storages and the root get 0 and empty streams get kEndOfChain; an empty stream takes neither
    // sectors nor mini sectors.
    e.start = e.type == kStream ? kEndOfChain : 0;
    if (e.type != kStream || e.size == 0) continue;
    if (e.size >= kMiniStreamCutoff) {
      e.start = l.take(units(e.size, kSectorSize));
      l.big.push_back(id);
    } else {
      // Mini sector numbers count 64-byte units inside the mini stream, in the order of l.small,
      // which mini_stream_bytes() follows when it lays out the mini stream.
      e.start = l.mini_sectors;
      l.mini_sectors += static_cast<uint32_t>(units(e.size, kMiniSectorSize));
      l.small.push_back(id);
    }
  }
  uint64_t mini_stream_size = uint64_t{l.mini_sectors} * kMiniSectorSize;
  if (l.mini_sectors > 0) {
    l.mini_stream_sectors = static_cast<uint32_t>(units(mini_stream_size, kSectorSize));
    l.mini_stream_start = l.take(l.mini_stream_sectors);
    // Each mini FAT sector holds 128 mini sector numbers.
    l.mini_fat_sectors = static_cast<uint32_t>(units(l.mini_sectors, kIdsPerSector));
    l.mini_fat_start = l.take(l.mini_fat_sectors);
  }
  entries_[kRoot].start = l.mini_stream_start;
  entries_[kRoot].size = mini_stream_size;
  l.directory_sectors = static_cast<uint32_t>(units(entries_.size() * kEntrySize, kSectorSize));
  l.directory_start = l.take(l.directory_sectors);
  uint32_t used = l.sectors;
  // The FAT must also cover its own sectors and the DIFAT's, so the counts are recomputed until
  // they stop changing. For example, 200 used sectors give 2 FAT sectors, and then 202 still give
  // 2. Past the header's 109 slots, each DIFAT sector adds 127 FAT sector numbers.
  for (;;) {
    uint32_t total = used + l.fat_sectors + l.difat_sectors;
    auto fat = static_cast<uint32_t>(units(total, kIdsPerSector));
    uint32_t difat = fat > kHeaderDifatSlots
                         ? static_cast<uint32_t>(units(fat - kHeaderDifatSlots, kIdsPerSector - 1))
                         : 0;
    if (fat == l.fat_sectors && difat == l.difat_sectors) break;
    l.fat_sectors = fat;
    l.difat_sectors = difat;
  }
  l.fat_start = l.take(l.fat_sectors);
  if (l.difat_sectors > 0) l.difat_start = l.take(l.difat_sectors);
}

void CfbWriter::fill_tables(Layout& l) const {
  // fat_sectors * 128 entries always reach past the last used sector, because the loop above sized
  // the FAT to cover every sector; the entries past it stay free.
  l.fat.assign(uint64_t{l.fat_sectors} * kIdsPerSector, kFreeSector);
  for (EntryId id : l.big)
    Layout::chain(l.fat, entries_[id].start,
                  static_cast<uint32_t>(units(entries_[id].size, kSectorSize)));
  Layout::chain(l.fat, l.mini_stream_start, l.mini_stream_sectors);
  Layout::chain(l.fat, l.mini_fat_start, l.mini_fat_sectors);
  Layout::chain(l.fat, l.directory_start, l.directory_sectors);
  for (uint32_t i = 0; i < l.fat_sectors; ++i) l.fat[l.fat_start + i] = kFatSector;
  for (uint32_t i = 0; i < l.difat_sectors; ++i) l.fat[l.difat_start + i] = kDifatSector;
  l.mini_fat.assign(uint64_t{l.mini_fat_sectors} * kIdsPerSector, kFreeSector);
  for (EntryId id : l.small)
    Layout::chain(l.mini_fat, entries_[id].start,
                  static_cast<uint32_t>(units(entries_[id].size, kMiniSectorSize)));
}

std::string CfbWriter::header_bytes(const Layout& l) {
  // The header fills exactly 512 bytes: 76 bytes of fields, then 109 four-byte FAT sector slots.
  std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header.append(16, '\0');                                                    // class id
  // Minor version 0x3E, major version 3, byte order 0xFFFE, then the sector shift 9 (512 bytes)
  // and the mini sector shift 6 (64 bytes).
  for (uint32_t v : {0x003E, 0x0003, 0xFFFE, 9, 6}) append_le(header, v, 2);  // versions, shifts
  header.append(6, '\0');
  // The leading 0 is the count of directory sectors, which version 3 leaves at 0; the 0 after the
  // directory start is the transaction number.
  for (uint32_t v :
       {0u, l.fat_sectors, l.directory_start, 0u, static_cast<uint32_t>(kMiniStreamCutoff),
        l.mini_fat_start, l.mini_fat_sectors, l.difat_start, l.difat_sectors})
    append_le(header, v, 4);
  for (uint32_t i = 0; i < kHeaderDifatSlots; ++i)
    append_le(header, i < l.fat_sectors ? l.fat_start + i : kFreeSector, 4);
  return header;
}

std::string CfbWriter::mini_stream_bytes(const Layout& l) const {
  std::string mini;
  for (EntryId id : l.small) {
    mini += entries_[id].small;
    pad_to(mini, kMiniSectorSize);
  }
  pad_to(mini, kSectorSize);
  return mini;
}

std::string CfbWriter::difat_bytes(const Layout& l) {
  std::string difat;
  constexpr uint32_t kSlots = kIdsPerSector - 1;  // the last one points to the next sector
  for (uint32_t i = 0; i < l.difat_sectors; ++i) {
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
      // The index continues after the 109 FAT sectors the header already lists.
      uint32_t index = kHeaderDifatSlots + i * kSlots + slot;
      append_le(difat, index < l.fat_sectors ? l.fat_start + index : kFreeSector, 4);
    }
    // Each DIFAT sector points to the next one, and the last points to kEndOfChain.
    append_le(difat, i + 1 < l.difat_sectors ? l.difat_start + i + 1 : kEndOfChain, 4);
  }
  return difat;
}

Status CfbWriter::write_to(PendingFile& out) {
  build_trees();
  Layout l;
  place_sectors(l);
  fill_tables(l);
  if (auto s = out.append(header_bytes(l)); !s) return s;
  for (EntryId id : l.big)
    if (auto s = copy_spilled(entries_[id], out); !s) return s;
  // Each table is written as a whole number of sectors, since it has 128 entries per sector it
  // covers.
  for (const std::string& section : {mini_stream_bytes(l), table_bytes(l.mini_fat),
                                     directory_bytes(), table_bytes(l.fat), difat_bytes(l)})
    if (auto s = out.append(section); !s) return s;
  return {};
}

}  // namespace qo::converter
