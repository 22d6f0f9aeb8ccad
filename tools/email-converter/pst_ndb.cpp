/*
 * Writes a Unicode PST's node database from front to back. allocate hands out space section by
 * section, skipping each section's reserved map pages and recording every skipped span in gaps_.
 * write_block sends each block with its trailer straight to the file and notes it in blocks_; data
 * trees, subnode trees and streams are all built from it. finish must come last. It first writes
 * the block and node B-trees from the in-memory lists. Next come the maps and density list, which
 * need the final next_ and gaps_, and then the header pointing at both B-tree roots.
 */
#include "pst_ndb.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qo::converter::pst {
namespace {

// Each entry is its index shifted right eight times, with 0xEDB88320 xored in whenever a 1 bit
// falls out.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

constexpr uint64_t kMaxOffset = uint64_t{1} << 62;
constexpr uint8_t kBlockTypeData = 0x01, kBlockTypeSubnodes = 0x02;
constexpr size_t kTreeHeaderSize = 8;
constexpr size_t kMaxXEntries = (kMaxBlockData - kTreeHeaderSize) / 8;    // 1021
constexpr size_t kMaxSlEntries = (kMaxBlockData - kTreeHeaderSize) / 24;  // 340
constexpr size_t kMaxSiEntries = (kMaxBlockData - kTreeHeaderSize) / 16;  // 510

// Pages: 496 bytes of entries and counts, then the 16-byte trailer.
constexpr size_t kPageDataSize = kPageSize - 16;
constexpr size_t kBtreeEntriesSize = 488;
constexpr uint8_t kPageBbt = 0x80, kPageNbt = 0x81, kPageFmap = 0x82, kPagePmap = 0x83,
                  kPageAmap = 0x84, kPageFpmap = 0x85, kPageDlist = 0x86;
constexpr size_t kNodeEntrySize = 32, kBlockEntrySize = 24, kBranchEntrySize = 24;

// Fixed pages at the start of a section (offsets within it).
constexpr uint64_t kPmapAt = 0x200, kFmapAt = 0x400, kFpmapAt = 0x600;
constexpr uint64_t kUnitsPerSection = kSectionSize / 64;  // 3968

// Which sections open with extra map pages: a page map every 8th, a free map at 128 and every
// 496th after, a free page map at 8192 and every 31,744th after.
bool has_pmap(uint64_t section) { return section % 8 == 0; }
bool has_fmap(uint64_t section) { return section >= 128 && (section - 128) % 496 == 0; }
bool has_fpmap(uint64_t section) { return section >= 8192 && (section - 8192) % 31744 == 0; }

// Example: section 1 starts at 0x4400 + 253,952; section_of maps any offset inside it back to 1.
uint64_t section_start(uint64_t section) { return kFirstSection + section * kSectionSize; }
uint64_t section_of(uint64_t offset) { return (offset - kFirstSection) / kSectionSize; }
// Example: align_up(100, 64) is 128; a value already aligned is kept.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The 16-byte trailer: the page type twice, the signature, the CRC of the data bytes only, and the
// BID.
std::string page_trailer(std::string_view data, uint8_t ptype, uint16_t sig, Bid bid) {
  LeBytes t;
  t.u8(ptype).u8(ptype).u16(sig).u32(crc32(data)).u64(bid);
  return t.take();
}

}  // namespace

uint32_t crc32(std::string_view bytes, uint32_t crc) {
  // Table-driven; the sum is neither inverted before nor after, so chunks can be chained by
  // passing the previous result.
  for (unsigned char b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint16_t block_signature(uint64_t ib, Bid bid) {
  // Only the low 32 bits of ib ^ bid matter: their two halves are xored. Example: ib 0x10000, bid
  // 4 gives 0x10004, then 0x1 ^ 0x10004, whose low 16 bits are 0x0005.
  ib ^= bid;
  return static_cast<uint16_t>((ib >> 16) ^ ib);
}

void put_le(std::string& out, size_t pos, uint64_t value, int bytes) {
  // `out` must already hold pos + bytes characters; the lowest byte goes first.
  for (int i = 0; i < bytes; ++i) out[pos + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t get_le(std::string_view in, size_t pos, int bytes) {
  uint64_t v = 0;
  // Reads from the highest byte down, so the byte at `pos` ends least significant.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[pos + i]);
  return v;
}

NodeDatabase::NodeDatabase(PendingFile& file)
    : file_(file), next_(kFirstSection + section_reserved(0)) {}

uint64_t NodeDatabase::section_reserved(uint64_t section) const {
  // Returns the end of the furthest fixed page of the section; everything before it counts as
  // reserved.
  if (has_fpmap(section)) return kFpmapAt + kPageSize;
  if (has_fmap(section)) return kFmapAt + kPageSize;
  if (has_pmap(section)) return kPmapAt + kPageSize;
  return kPageSize;
}

Result<uint64_t> NodeDatabase::allocate(uint64_t size, uint64_t align) {
  // Align, then move past the reserved start of the position's section. If the size does not fit
  // before the section ends, retry from the next section's start. Example: 0x100 bytes left and
  // 0x200 wanted moves to the next section, after its maps.
  uint64_t pos = align_up(next_, align);
  for (;;) {
    uint64_t start = section_start(section_of(pos));
    pos = std::max(pos, start + section_reserved(section_of(pos)));
    if (pos + size <= start + kSectionSize) break;
    pos = start + kSectionSize;
  }
  // Checked after placement, since skipping sections can push the end past the limit.
  if (pos + size > kMaxOffset) return err("The PST file would pass its size limit");
  // The skipped span can include the next section's reserved pages; write_maps marks those used
  // again.
  if (pos > next_) gaps_.emplace_back(next_, pos);
  next_ = pos + size;
  return pos;
}

Result<Bid> NodeDatabase::write_block(std::string_view data, bool internal) {
  if (data.size() > kMaxBlockData)
    return err(fmt::format("A PST block cannot hold {} bytes", data.size()));
  // Data, trailer and padding round up to 64: 100 data bytes take 116, so 128 are allocated.
  uint64_t total = align_up(data.size() + kBlockTrailerSize, 64);
  auto ib = allocate(total, 64);
  if (!ib) return std::move(ib).take_error();
  // BIDs step by 4, so the two low bits are free; 2 marks an internal block.
  Bid bid = next_block_ | (internal ? 2 : 0);
  next_block_ += 4;
  LeBytes block;
  // Padding goes between the data and the trailer, so the trailer ends the 64-aligned block.
  block.raw(data).zeros(total - kBlockTrailerSize - data.size());
  block.u16(static_cast<uint16_t>(data.size()))
      .u16(block_signature(*ib, bid))
      .u32(crc32(data))
      .u64(bid);
  if (auto s = file_.write_at(*ib, block.str()); !s) return std::move(s).take_error();
  // cb is the data size alone, without padding or trailer.
  blocks_.push_back({bid, *ib, static_cast<uint16_t>(data.size())});
  return bid;
}

Result<Bid> NodeDatabase::write_tree_level(const std::vector<Bid>& bids, uint64_t total,
                                           uint8_t level) {
  LeBytes x;
  // XBLOCK header: type, level, entry count, and the total data bytes under it as 32 bits.
  x.u8(kBlockTypeData).u8(level).u16(static_cast<uint16_t>(bids.size()));
  x.u32(static_cast<uint32_t>(total));
  for (Bid b : bids) x.u64(b);
  return write_block(x.str(), true);
}

Result<Bid> NodeDatabase::write_tree(const std::vector<Bid>& leaves,
                                     const std::vector<uint32_t>& sizes) {
  if (leaves.size() == 1) return leaves[0];
  uint64_t total = 0;
  for (uint32_t n : sizes) total += n;
  // Example: 1,021 leaves fit one level-1 block; 1,022 become two level-1 blocks (1,021 and 1)
  // under a level-2 block, so at most 1,021 × 1,021 leaves.
  if (leaves.size() <= kMaxXEntries) return write_tree_level(leaves, total, 1);
  std::vector<Bid> middles;
  for (size_t i = 0; i < leaves.size(); i += kMaxXEntries) {
    size_t end = std::min(leaves.size(), i + kMaxXEntries);
    uint64_t part = 0;
    for (size_t k = i; k < end; ++k) part += sizes[k];
    auto bid = write_tree_level({leaves.begin() + i, leaves.begin() + end}, part, 1);
    if (!bid) return bid;
    middles.push_back(*bid);
  }
  if (middles.size() > kMaxXEntries) return err("The PST file would pass its size limit");
  return write_tree_level(middles, total, 2);
}

Result<Bid> NodeDatabase::write_blocks(const std::vector<std::string>& blocks) {
  std::vector<Bid> leaves;
  std::vector<uint32_t> sizes;
  for (const auto& b : blocks) {
    auto bid = write_block(b);
    if (!bid) return bid;
    leaves.push_back(*bid);
    sizes.push_back(static_cast<uint32_t>(b.size()));
  }
  return write_tree(leaves, sizes);
}

Result<Bid> NodeDatabase::write_stream(std::string_view data) {
  StreamWriter out(*this);
  if (auto s = out.append(data); !s) return std::move(s).take_error();
  return out.finish();
}

Result<Bid> NodeDatabase::write_subnodes(std::vector<SubnodeRef> entries) {
  // 0 stands for no subnode tree.
  if (entries.empty()) return Bid{0};
  // Sorting by NID lets each SLBLOCK be keyed in the index level by its first NID.
  std::sort(entries.begin(), entries.end(),
            [](const SubnodeRef& a, const SubnodeRef& b) { return a.nid < b.nid; });
  std::vector<std::pair<Nid, Bid>> leaves;  // first NID and block of each SLBLOCK
  for (size_t i = 0; i < entries.size(); i += kMaxSlEntries) {
    size_t end = std::min(entries.size(), i + kMaxSlEntries);
    LeBytes sl;
    // SLBLOCK header: type 2, level 0, entry count, four zero bytes; then 24 bytes an entry.
    sl.u8(kBlockTypeSubnodes).u8(0).u16(static_cast<uint16_t>(end - i)).u32(0);
    for (size_t k = i; k < end; ++k)
      sl.u64(entries[k].nid).u64(entries[k].data).u64(entries[k].sub);
    auto bid = write_block(sl.str(), true);
    if (!bid) return bid;
    leaves.emplace_back(entries[i].nid, *bid);
  }
  // Up to 340 entries need one block; more get one SIBLOCK over at most 510 leaves, 173,400
  // entries in all.
  if (leaves.size() == 1) return leaves[0].second;
  if (leaves.size() > kMaxSiEntries) return err("The PST file would pass its size limit");
  LeBytes si;
  si.u8(kBlockTypeSubnodes).u8(1).u16(static_cast<uint16_t>(leaves.size())).u32(0);
  for (const auto& [nid, bid] : leaves) si.u64(nid).u64(bid);
  return write_block(si.str(), true);
}

void NodeDatabase::note_nid(Nid nid) {
  // Per NID type, one past the largest index seen; write_header writes these counters.
  uint32_t& next = next_nid_index_[nid_type(nid)];
  next = std::max(next, nid_index(nid) + 1);
}

Result<NodeDatabase::PageRef> NodeDatabase::write_page(std::string page_data, uint8_t ptype,
                                                       uint64_t key) {
  // Pages are 512 bytes aligned to 512. Their BIDs count by 1 from 4, apart from block BIDs.
  auto ib = allocate(kPageSize, kPageSize);
  if (!ib) return std::move(ib).take_error();
  Bid bid = next_page_++;
  page_data += page_trailer(page_data, ptype, block_signature(*ib, bid), bid);
  if (auto s = file_.write_at(*ib, page_data); !s) return std::move(s).take_error();
  return PageRef{key, bid, *ib};
}

// One B-tree page: entries, padding to 488 bytes, counts.
static std::string btree_page(const std::string& entries, size_t count, size_t max, size_t cb,
                              uint8_t level) {
  LeBytes p;
  // Entries padded to 488 bytes, then count, maximum, entry size, level and four zero bytes: 496
  // data bytes before the trailer.
  p.raw(entries).zeros(kBtreeEntriesSize - entries.size());
  p.u8(static_cast<uint8_t>(count)).u8(static_cast<uint8_t>(max)).u8(static_cast<uint8_t>(cb));
  p.u8(level).u32(0);
  return p.take();
}

Result<std::vector<NodeDatabase::PageRef>> NodeDatabase::write_leaf_pages(bool nodes) {
  size_t cb = nodes ? kNodeEntrySize : kBlockEntrySize;
  // Node entries of 32 bytes give 15 a page; block entries of 24 give 20.
  size_t max = kBtreeEntriesSize / cb;
  size_t count = nodes ? nodes_.size() : blocks_.size();
  uint8_t ptype = nodes ? kPageNbt : kPageBbt;
  std::vector<PageRef> pages;
  // With no entries the condition still admits i == 0, writing one empty leaf so the tree has a
  // root; the break ends the loop after it.
  for (size_t i = 0; i < count || (i == 0 && count == 0); i += max) {
    size_t end = std::min(count, i + max);
    LeBytes e;
    for (size_t k = i; k < end; ++k) {
      if (nodes) {
        const NodeRef& n = nodes_[k];
        e.u64(n.nid).u64(n.data).u64(n.sub).u32(n.parent).u32(0);
      } else {
        const BlockRef& b = blocks_[k];
        e.u64(b.bid).u64(b.ib).u16(b.cb).u16(2).u32(0);
      }
    }
    // A page's key is its first entry's id, which the branch entry above it carries.
    uint64_t key = end > i ? (nodes ? nodes_[i].nid : blocks_[i].bid) : 0;
    auto page = write_page(btree_page(e.str(), end - i, max, cb, 0), ptype, key);
    if (!page) return std::move(page).take_error();
    pages.push_back(*page);
    if (count == 0) break;
  }
  return pages;
}

Result<NodeDatabase::PageRef> NodeDatabase::write_btree(bool nodes) {
  // Sorted first because pages are keyed by their first entry and branch levels assume ascending
  // keys.
  if (nodes)
    std::sort(nodes_.begin(), nodes_.end(),
              [](const NodeRef& a, const NodeRef& b) { return a.nid < b.nid; });
  else
    std::sort(blocks_.begin(), blocks_.end(),
              [](const BlockRef& a, const BlockRef& b) { return a.bid < b.bid; });
  auto level_pages = write_leaf_pages(nodes);
  if (!level_pages) return std::move(level_pages).take_error();
  std::vector<PageRef> pages = std::move(*level_pages);
  uint8_t ptype = nodes ? kPageNbt : kPageBbt;
  size_t max = kBtreeEntriesSize / kBranchEntrySize;
  // Each level groups up to 20 pages under one page of (key, BID, offset) entries until one root
  // remains. Example: 300 nodes make 20 leaf pages and one level-1 root.
  for (uint8_t level = 1; pages.size() > 1; ++level) {
    std::vector<PageRef> upper;
    for (size_t i = 0; i < pages.size(); i += max) {
      size_t end = std::min(pages.size(), i + max);
      LeBytes e;
      for (size_t k = i; k < end; ++k) e.u64(pages[k].key).u64(pages[k].bid).u64(pages[k].ib);
      auto page = write_page(btree_page(e.str(), end - i, max, kBranchEntrySize, level), ptype,
                             pages[i].key);
      if (!page) return page;
      upper.push_back(*page);
    }
    pages = std::move(upper);
  }
  return pages[0];
}

Status NodeDatabase::write_maps() {
  // Sections run through the last used byte; the unused end of the last one is added as a gap, so
  // the file ends on a section boundary.
  uint64_t sections = section_of(next_ - 1) + 1;
  uint64_t eof = section_start(sections);
  if (next_ < eof) gaps_.emplace_back(next_, eof);
  size_t gap = 0;
  uint32_t last_free_units = 0;
  for (uint64_t s = 0; s < sections; ++s) {
    uint64_t start = section_start(s);
    // All units start as used, one bit per 64 bytes with the highest bit first; gaps then clear
    // bits.
    std::string amap(kPageDataSize, '\xFF');
    // Gaps are in ascending order because allocate only moves forward. The break leaves `gap`
    // unadvanced, so a gap running into the next section is seen again there.
    for (; gap < gaps_.size() && gaps_[gap].first < start + kSectionSize; ++gap) {
      uint64_t from = std::max(gaps_[gap].first, start), to = gaps_[gap].second;
      // The bound on u stops a gap that runs on from marking past this section's units.
      for (uint64_t u = (from - start) / 64; u < (to - start) / 64 && u < kUnitsPerSection; ++u) {
        amap[u / 8] = static_cast<char>(amap[u / 8] & ~(0x80 >> (u % 8)));
      }
      if (to > start + kSectionSize) break;  // continues into the next section
    }
    // Reserved pages are set used again, since a recorded gap may cover them.
    for (uint64_t u = 0; u < section_reserved(s) / 64; ++u)
      amap[u / 8] = static_cast<char>(amap[u / 8] | (0x80 >> (u % 8)));
    uint32_t free_units = 0;
    for (uint64_t u = 0; u < kUnitsPerSection; ++u)
      if (!(static_cast<unsigned char>(amap[u / 8]) & (0x80 >> (u % 8)))) ++free_units;
    // Sums free space over every section for the header.
    free_bytes_ += uint64_t{free_units} * 64;
    last_free_units = free_units;
    std::vector<std::pair<uint64_t, uint8_t>> fixed{{0, kPageAmap}};
    if (has_pmap(s)) fixed.emplace_back(kPmapAt, kPagePmap);
    if (has_fmap(s)) fixed.emplace_back(kFmapAt, kPageFmap);
    if (has_fpmap(s)) fixed.emplace_back(kFpmapAt, kPageFpmap);
    for (auto [at, ptype] : fixed) {
      // Allocation maps carry the bitmap, free maps are zeros, and page and free page maps are all
      // 0xFF. Each trailer has signature 0 and the page's own offset as its BID.
      std::string data = ptype == kPageAmap   ? amap
                         : ptype == kPageFmap ? std::string(kPageDataSize, '\0')
                                              : std::string(kPageDataSize, '\xFF');
      data += page_trailer(data, ptype, 0, start + at);
      if (auto w = file_.write_at(start + at, data); !w) return w;
    }
  }
  LeBytes dl;
  // The density list has one entry only when the last section has free units. That entry packs the
  // section index into the low 20 bits and the free units, at most 0xFFF, above them.
  dl.u8(0x01).u8(last_free_units ? 1 : 0).u16(0).u32(static_cast<uint32_t>(sections - 1));
  if (last_free_units)
    dl.u32(static_cast<uint32_t>((sections - 1) & 0xFFFFF) |
           (std::min(last_free_units, 0xFFFu) << 20));
  dl.zeros(kPageDataSize - dl.size());
  std::string dlist = dl.take();
  dlist += page_trailer(dlist, kPageDlist, 0, kDensityListOffset);
  if (auto w = file_.write_at(kDensityListOffset, dlist); !w) return w;
  if (next_ < eof)  // the free end of the last section, as zeros
    if (auto w = file_.write_at(eof - 1, std::string(1, '\0')); !w) return w;
  next_ = eof;
  return {};
}

Status NodeDatabase::write_header(const PageRef& nbt, const PageRef& bbt) {
  // Valid only after write_maps, when next_ is the end of the file; this is where the last
  // allocation map sits.
  uint64_t last_amap = section_start(section_of(next_ - 1));
  LeBytes h;
  h.raw("!BDN").u32(0).u16(0x4D53).u16(23).u16(19).u8(1).u8(1).u32(0).u32(0);
  h.u64(0).u64(next_page_).u32(1);
  // Every NID type's counter is at least 0x400.
  for (uint32_t next : next_nid_index_) h.u32(std::max<uint32_t>(next, 0x400));
  h.u64(0);
  // ROOT
  h.u32(0).u64(next_).u64(last_amap).u64(free_bytes_).u64(0);
  h.u64(nbt.bid).u64(nbt.ib).u64(bbt.bid).u64(bbt.ib);
  h.u8(0x02).u8(0).u16(0);
  h.u32(0);
  h.raw(std::string(128, '\xFF')).raw(std::string(128, '\xFF'));
  h.u8(0x80).u8(0).u16(0).u64(next_block_).u32(0);
  h.zeros(3).u8(0).zeros(32);
  std::string header = h.take();
  // The first CRC covers bytes 8 to 478 and the second bytes 8 to 523. Both are stored outside the
  // ranges they cover, so neither changes the other.
  put_le(header, 4, crc32(std::string_view(header).substr(8, 471)), 4);
  put_le(header, 524, crc32(std::string_view(header).substr(8, 516)), 4);
  return file_.write_at(0, header);
}

Status NodeDatabase::finish() {
  // B-tree pages are allocated like any other data, so both trees come before the maps. The header
  // comes last because it reads next_, free_bytes_ and the counters they leave.
  auto bbt = write_btree(false);
  if (!bbt) return std::move(bbt).take_error();
  auto nbt = write_btree(true);
  if (!nbt) return std::move(nbt).take_error();
  if (auto s = write_maps(); !s) return s;
  return write_header(*nbt, *bbt);
}

Status StreamWriter::write_leaf(std::string_view data) {
  auto bid = db_.write_block(data);
  if (!bid) return std::move(bid).take_error();
  leaves_.push_back(*bid);
  sizes_.push_back(static_cast<uint32_t>(data.size()));
  return {};
}

Status StreamWriter::append(std::string_view bytes) {
  // A partial block is topped up first; if it is still short, the bytes are all used and nothing
  // is written yet.
  if (!block_.empty()) {
    size_t room = kMaxBlockData - block_.size();
    block_.append(bytes.substr(0, room));
    bytes.remove_prefix(std::min(room, bytes.size()));
    if (block_.size() < kMaxBlockData) return {};
    if (auto s = write_leaf(block_); !s) return s;
    block_.clear();
  }
  // Whole blocks go straight from `bytes`; only a last partial one is kept.
  for (; bytes.size() >= kMaxBlockData; bytes.remove_prefix(kMaxBlockData))
    if (auto s = write_leaf(bytes.substr(0, kMaxBlockData)); !s) return s;
  block_.append(bytes);
  return {};
}

Result<Bid> StreamWriter::finish() {
  // An empty stream still gets one empty block, so there is a BID to return.
  if (!block_.empty() || leaves_.empty())
    if (auto s = write_leaf(block_); !s) return std::move(s).take_error();
  // Swapping with an empty string frees the buffer, not just its contents.
  std::string().swap(block_);
  return db_.write_tree(leaves_, sizes_);
}

}  // namespace qo::converter::pst
