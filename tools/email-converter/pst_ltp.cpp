/*
 * Packs a node's items into a paged heap, lays a B-tree over heap records, and builds property and
 * table contexts whose values sit inline, in the heap, or in stream subnodes. A Heap hands out ids
 * that encode page and item. write_bth places sorted records in leaves, then branch levels, on
 * that heap. build_properties and build_table return a NodeImage whose blocks are the heap's
 * pages, and write_node later writes its streams, children, subnode tree and blocks. TableWriter
 * does what build_table does but writes full row blocks and completed heap pages as rows arrive,
 * finishing with the row index, header and leftover pages.
 */
#include "pst_ltp.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

namespace qo::converter::pst {
namespace {

// Once a page holds this many items, allocate starts a new page even if bytes remain.
constexpr size_t kMaxPageItems = 2047;
// The page number goes into the high 16 bits of a heap id, so it must fit there.
constexpr size_t kMaxHeapPages = 65535;
constexpr uint8_t kHeapSignature = 0xEC;
// header_size chooses among these: page 0, an ordinary page, or a bitmap page.
constexpr size_t kHeapHeaderSize = 12, kPageHeaderSize = 2, kBitmapHeaderSize = 66;
// These two columns always come first in a row, before the caller's columns.
constexpr uint32_t kRowIdTag = 0x67F20003, kRowVersionTag = 0x67F30003;

// Rounds up to even: 5 gives 6, 6 stays 6.
size_t even(size_t n) { return (n + 1) & ~size_t{1}; }

// Pages 8, 136, 264, … are bitmap pages, each holding fill levels for the 128 pages starting at
// itself.
bool is_bitmap_page(size_t page) { return page >= 8 && (page - 8) % 128 == 0; }

// How full a page is, in the 16 steps the heap header keeps.
uint8_t fill_level(size_t free_bytes) {
  // The first threshold met gives the level. 3000 free bytes misses 3584 but meets 2560, so level
  // 1; under 8 free bytes is level 15.
  constexpr std::array<size_t, 15> kAtLeast = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                               512,  256,  128,  64,   32,   16,   8};
  for (size_t i = 0; i < kAtLeast.size(); ++i)
    if (free_bytes >= kAtLeast[i]) return static_cast<uint8_t>(i);
  return 15;
}

// Value bytes for `type` stored in a 4-byte slot (inline values, table cells of fixed size).
std::string fixed_cell(std::string_view value, size_t size) {
  // Truncates a longer value and zero-pads a shorter one, so a 1-byte boolean in a 4-byte slot
  // becomes that byte and three zeros.
  std::string cell(value.substr(0, size));
  cell.resize(size, '\0');
  return cell;
}

Status size_error(const FilledValue& v, uint64_t n) {
  return err(fmt::format("A PST value of {} bytes came to {}", v.size, n));
}

// Runs `v`'s fill, passing its pieces on to `put` while they stay within its size, and checks
// that they came to that size.
Status fill_exactly(const FilledValue& v, const FilledValue::Put& put) {
  // Counts bytes as they come and stops at the first piece that overruns, before put sees it.
  uint64_t n = 0;
  Status filled = v.fill([&](std::string_view piece) -> Status {
    n += piece.size();
    if (n > v.size) return size_error(v, n);
    return put(piece);
  });
  if (!filled) return filled;
  // Catches a fill that gave fewer bytes than its size.
  if (n != v.size) return size_error(v, n);
  return {};
}

// Where a value too large for the heap goes: a stream subnode; returns its NID.
using Spill = std::function<Result<uint32_t>(const PropValue&)>;

// Where a value that is not inline goes: the heap, or a stream subnode when too large. A filled
// value small enough for the heap is gathered into it.
Result<uint32_t> store_value(Heap& heap, const Spill& spill, const PropValue& p) {
  // A heap item must be placed whole, so a small filled value is gathered into memory first.
  if (p.filled && p.filled->size <= kMaxHeapItem) {
    std::string bytes;
    if (auto s = fill_exactly(*p.filled,
                              [&](std::string_view piece) -> Status {
                                bytes.append(piece);
                                return {};
                              });
        !s)
      return std::move(s).take_error();
    return heap.allocate(bytes);
  }
  // Held values larger than a heap item, and filled ones likewise, fall through to spill.
  if (!p.filled && p.value.size() <= kMaxHeapItem) return heap.allocate(p.value);
  return spill(p);
}

// A stream subnode's data: its bytes, or what fills it, written as they come.
Result<Bid> write_value(NodeDatabase& db, std::string_view bytes, const FilledValue* filled) {
  // Held bytes are written in one call; filled ones are streamed piece by piece, so they are never
  // held whole.
  if (!filled) return db.write_stream(bytes);
  StreamWriter out(db);
  if (auto s = fill_exactly(*filled, [&](std::string_view piece) { return out.append(piece); }); !s)
    return std::move(s).take_error();
  return out.finish();
}

// Stores only the view and the fill pointer, so what they refer to must stay valid until
// write_node writes the image.
Spill spill_to_image(NodeImage& image, SubnodeIds& ids) {
  return [&image, &ids](const PropValue& p) -> Result<uint32_t> {
    // The new NID is returned and stored in the record or cell where a heap id would go.
    Nid nid = ids.next(kNidLtp);
    image.streams.push_back({nid, p.value, p.filled});
    return nid;
  };
}

// One column: its tag, its byte offset and size within a row, and its bit in the existence bitmap.
struct ColumnLayout {
  uint32_t tag;
  uint16_t offset;
  uint8_t size;
  uint8_t bit;
};

// A variable-size value takes a 4-byte cell holding its heap id or subnode NID.
size_t cell_size(uint32_t tag) {
  size_t f = fixed_size(prop_type(tag));
  return f == 0 ? 4 : f;
}

}  // namespace

// Row ID and version first, then 8-, 4-, 2- and 1-byte cells; the cell existence bits after.
struct TableLayout {
  std::vector<ColumnLayout> columns;
  std::array<uint16_t, 4> ends{};  // ends of the 4-or-more, 2 and 1 byte cells; the row size
};

namespace {

// Example: tags Int16 A, Time B, Unicode C give id 0–4, version 4–8, B 8–16, C 16–20, A 20–22. The
// ends are 20, 22, 22 and 22 plus one bitmap byte for five columns, which is 23.
TableLayout lay_out(const std::vector<uint32_t>& tags) {
  std::vector<uint32_t> all{kRowIdTag, kRowVersionTag};
  for (uint32_t t : tags)
    if (t != kRowIdTag && t != kRowVersionTag) all.push_back(t);
  // Equal sizes keep the caller's order, and each column's bit is its place in this sorted order.
  std::stable_sort(all.begin() + 2, all.end(),
                   [](uint32_t a, uint32_t b) { return cell_size(a) > cell_size(b); });
  TableLayout layout;
  uint16_t offset = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    auto size = static_cast<uint8_t>(cell_size(all[i]));
    layout.columns.push_back({all[i], offset, size, static_cast<uint8_t>(i)});
    offset = static_cast<uint16_t>(offset + size);
    // Cells come in descending size, so the last cell of each size class sets that class's end.
    if (size >= 4) layout.ends[0] = offset;
    if (size >= 2) layout.ends[1] = offset;
    layout.ends[2] = offset;
  }
  // One existence bit per column, rounded up to whole bytes.
  layout.ends[3] = static_cast<uint16_t>(offset + (all.size() + 7) / 8);
  return layout;
}

// The first value with the tag wins when a row repeats a tag.
const PropValue* find_value(const TableRow& row, uint32_t tag) {
  for (const auto& v : row.values)
    if (v.tag == tag) return &v;
  return nullptr;
}

Result<std::string> row_bytes(const TableLayout& layout, const TableRow& row, Heap& heap,
                              const Spill& spill) {
  // The row starts zeroed, so an absent column reads as zero with its existence bit clear.
  std::string bytes(layout.ends[3], '\0');
  size_t bitmap = layout.ends[2];
  for (const ColumnLayout& c : layout.columns) {
    std::string cell;
    if (c.tag == kRowIdTag) {
      cell = std::string(4, '\0');
      put_le(cell, 0, row.id, 4);
    } else if (c.tag == kRowVersionTag) {
      // The row version cell is always zero.
      cell = std::string(4, '\0');
    } else if (const PropValue* v = find_value(row, c.tag)) {
      // Fixed-size values are copied into the cell. Others are stored in the heap or spilled, and
      // the cell holds the returned id.
      if (fixed_size(prop_type(c.tag))) {
        cell = fixed_cell(v->value, c.size);
      } else {
        auto hnid = store_value(heap, spill, *v);
        if (!hnid) return std::move(hnid).take_error();
        cell = std::string(4, '\0');
        put_le(cell, 0, *hnid, 4);
      }
    } else {
      continue;
    }
    bytes.replace(c.offset, c.size, cell);
    // Bits run from the high bit down: bit 9 is byte 1, mask 0x40.
    bytes[bitmap + c.bit / 8] =
        static_cast<char>(bytes[bitmap + c.bit / 8] | (0x80 >> (c.bit % 8)));
  }
  return bytes;
}

// The table's header: its layout, row index and rows.
std::string table_info(const TableLayout& layout, uint32_t row_index, uint32_t rows_hnid) {
  // The header lists columns in tag order, while offsets and bits keep lay_out's order.
  std::vector<ColumnLayout> sorted = layout.columns;
  std::sort(sorted.begin(), sorted.end(),
            [](const ColumnLayout& a, const ColumnLayout& b) { return a.tag < b.tag; });
  LeBytes info;
  info.u8(kHeapClientTable).u8(static_cast<uint8_t>(sorted.size()));
  for (uint16_t end : layout.ends) info.u16(end);
  // Signature, column count, the four ends, row index id, rows id and a zero word, then one entry
  // per column.
  info.u32(row_index).u32(rows_hnid).u32(0);
  for (const ColumnLayout& c : sorted) info.u32(c.tag).u16(c.offset).u8(c.size).u8(c.bit);
  return info.take();
}

}  // namespace

// GUID, strings, binaries and objects all give 0 here, so they are stored as variable-size values.
size_t fixed_size(uint16_t type) {
  switch (type) {
    case kTypeBoolean:
      return 1;
    case kTypeInt16:
      return 2;
    case kTypeInt32:
    case kTypeFloat32:
    case kTypeError:
      return 4;
    case kTypeFloat64:
    case kTypeCurrency:
    case kTypeInt64:
    case kTypeTime:
      return 8;
    default:
      return 0;
  }
}

// Streams are written first, then child nodes depth-first, whose data and subnode blocks become
// subnode entries. The subnode tree comes next, then the data blocks; with no blocks, data stays
// 0.
Result<WrittenNode> write_node(NodeDatabase& db, const NodeImage& node) {
  std::vector<SubnodeRef> subnodes;
  for (const auto& s : node.streams) {
    auto bid = write_value(db, s.bytes, s.filled);
    if (!bid) return std::move(bid).take_error();
    subnodes.push_back({s.nid, *bid, 0});
  }
  for (const auto& c : node.children) {
    auto written = write_node(db, *c.node);
    if (!written) return written;
    subnodes.push_back({c.nid, written->data, written->sub});
  }
  WrittenNode out;
  auto sub = db.write_subnodes(std::move(subnodes));
  if (!sub) return std::move(sub).take_error();
  out.sub = *sub;
  if (!node.blocks.empty()) {
    auto data = db.write_blocks(node.blocks);
    if (!data) return std::move(data).take_error();
    out.data = *data;
  }
  return out;
}

// Page 0's 12-byte header starts zeroed; finished_page fills in its signature, client, root and
// fill levels.
Heap::Heap(uint8_t client_signature) : client_(client_signature) {
  pages_.push_back({std::string(kHeapHeaderSize, '\0'), {}});
}

size_t Heap::header_size(size_t page) {
  if (page == 0) return kHeapHeaderSize;
  return is_bitmap_page(page) ? kBitmapHeaderSize : kPageHeaderSize;
}

// Example: 100 data bytes and 3 items use 100 + 4 + 2 × 5 = 114, counting the new item's offset
// and the closing end offset.
size_t Heap::room_left(const Page& p) {
  // The page map after the items: two counts and one more offset than items.
  size_t used = even(p.data.size()) + 4 + 2 * (p.offsets.size() + 2);
  return used >= kMaxBlockData ? 0 : kMaxBlockData - used;
}

Result<uint32_t> Heap::allocate(std::string_view bytes) {
  if (bytes.size() > kMaxHeapItem)
    return err(fmt::format("A PST heap item cannot hold {} bytes", bytes.size()));
  // A new page starts when the item does not fit or the item cap is reached.
  if (room_left(pages_.back()) < bytes.size() || pages_.back().offsets.size() >= kMaxPageItems) {
    if (pages_.size() >= kMaxHeapPages) return err("A PST heap cannot hold more items");
    // The closing page's fill level is recorded now, from its finished size, since it never
    // changes again.
    levels_.push_back(fill_level(kMaxBlockData - page_bytes(pages_.size() - 1).size()));
    pages_.push_back({std::string(header_size(pages_.size()), '\0'), {}});
  }
  Page& p = pages_.back();
  // Offsets count from the page start, header included.
  p.offsets.push_back(static_cast<uint16_t>(p.data.size()));
  p.data.append(bytes);
  auto page = static_cast<uint32_t>(pages_.size() - 1);
  // The page goes in the high 16 bits and the 1-based item number is shifted left by 5. The third
  // item of page 2 is (2 << 16) | (3 << 5) = 0x20060.
  return (page << 16) | (static_cast<uint32_t>(p.offsets.size()) << 5);
}

std::string Heap::page_bytes(size_t index) const {
  const Page& p = pages_[index];
  std::string out = p.data;
  // Items are padded to even before the map. The map is count, a zero, each offset, then the end
  // of the data, and its position goes in the page's first two bytes.
  out.resize(even(out.size()), '\0');
  size_t map_at = out.size();
  LeBytes map;
  map.u16(static_cast<uint16_t>(p.offsets.size())).u16(0);
  for (uint16_t o : p.offsets) map.u16(o);
  map.u16(static_cast<uint16_t>(p.data.size()));
  out += map.str();
  put_le(out, 0, map_at, 2);
  return out;
}

uint8_t Heap::level(size_t page) const {
  if (page < levels_.size()) return levels_[page];
  // The open last page's level is computed from its current size.
  if (page + 1 == pages_.size()) return fill_level(kMaxBlockData - page_bytes(page).size());
  return 15;  // not complete yet, or no such page: full
}

std::string Heap::finished_page(size_t index) const {
  std::string out = page_bytes(index);
  // Fill levels: two pages a byte, the lower page in the low half.
  auto put_levels = [&](size_t at, size_t first, size_t count) {
    for (size_t k = 0; k < count; k += 2)
      out[at + k / 2] = static_cast<char>(level(first + k) | (level(first + k + 1) << 4));
  };
  // Page 0 carries the signature, client, user root and levels of pages 0–7; bitmap pages carry
  // 128 levels; other pages are unchanged.
  if (index == 0) {
    out[2] = static_cast<char>(kHeapSignature);
    out[3] = static_cast<char>(client_);
    put_le(out, 4, user_root_, 4);
    put_levels(8, 0, 8);
  } else if (is_bitmap_page(index)) {
    put_levels(2, index, 128);
  }
  return out;
}

std::vector<std::string> Heap::pages() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < pages_.size(); ++i)
    if (!pages_[i].taken) out.push_back(finished_page(i));
  return out;
}

std::vector<std::pair<size_t, std::string>> Heap::take_completed_pages() {
  std::vector<std::pair<size_t, std::string>> out;
  // Stops before the last page, which may still receive items. Starting at 1 keeps page 0, whose
  // header needs the root and levels set later.
  for (; taken_up_to_ + 1 < pages_.size(); ++taken_up_to_) {
    out.emplace_back(taken_up_to_, finished_page(taken_up_to_));
    Page& p = pages_[taken_up_to_];
    p.taken = true;
    std::string().swap(p.data);  // frees the bytes (an assignment may keep the buffer)
    std::vector<uint16_t>().swap(p.offsets);
  }
  return out;
}

// Records must already be sorted by key. With 8-byte records a leaf holds 3580 / 8 = 447 records,
// or 3576 bytes.
Result<uint32_t> write_bth(Heap& heap, uint8_t key_size, uint8_t data_size,
                           std::string_view records) {
  struct Entry {
    std::string_view key;
    uint32_t hid;
  };
  size_t record = size_t{key_size} + data_size;
  std::vector<Entry> level;
  size_t per_leaf = kMaxHeapItem / record * record;
  for (size_t i = 0; i < records.size(); i += per_leaf) {
    std::string_view part = records.substr(i, per_leaf);
    auto hid = heap.allocate(part);
    if (!hid) return hid;
    // Each node is indexed one level up by its first key.
    level.push_back({part.substr(0, key_size), *hid});
  }
  uint8_t levels = 0;
  // A branch entry is a key and a 4-byte heap id, so 4-byte keys give 447 entries per branch.
  size_t per_branch = kMaxHeapItem / (size_t{key_size} + 4);
  while (level.size() > 1) {
    std::vector<Entry> upper;
    for (size_t i = 0; i < level.size(); i += per_branch) {
      LeBytes node;
      for (size_t k = i; k < std::min(level.size(), i + per_branch); ++k)
        node.raw(level[k].key).u32(level[k].hid);
      auto hid = heap.allocate(node.str());
      if (!hid) return hid;
      upper.push_back({level[i].key, *hid});
    }
    level = std::move(upper);
    ++levels;
  }
  // Empty records give root 0 with 0 levels; one leaf gives that leaf as root with 0 levels.
  LeBytes header;
  header.u8(kHeapClientBth).u8(key_size).u8(data_size).u8(levels);
  header.u32(level.empty() ? 0 : level[0].hid);
  return heap.allocate(header.str());
}

Result<NodeImage> build_properties(std::vector<PropValue> props, SubnodeIds& ids) {
  // Records are keyed by property id, so they are sorted before the B-tree is built.
  std::sort(props.begin(), props.end(),
            [](const PropValue& a, const PropValue& b) { return prop_id(a.tag) < prop_id(b.tag); });
  NodeImage image;
  Heap heap(kHeapClientProperties);
  LeBytes records;
  for (const PropValue& p : props) {
    uint16_t type = prop_type(p.tag);
    size_t size = fixed_size(type);
    records.u16(prop_id(p.tag)).u16(type);
    // Values of 1 to 4 bytes go straight in the record; 8-byte and variable values are stored and
    // the record holds the id.
    if (size > 0 && size <= 4) {
      records.raw(fixed_cell(p.value, 4));
      continue;
    }
    auto hnid = store_value(heap, spill_to_image(image, ids), p);
    if (!hnid) return std::move(hnid).take_error();
    records.u32(*hnid);
  }
  auto root = write_bth(heap, 2, 6, records.str());
  if (!root) return std::move(root).take_error();
  heap.set_user_root(*root);
  image.blocks = heap.pages();
  return image;
}

Result<NodeImage> build_table(const std::vector<uint32_t>& columns,
                              const std::vector<TableRow>& rows, SubnodeIds& ids) {
  TableLayout layout = lay_out(columns);
  size_t row_size = layout.ends[3];
  NodeImage image;
  Heap heap(kHeapClientTable);
  std::string matrix;
  LeBytes index;
  std::vector<std::pair<uint32_t, uint32_t>> ids_at;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto bytes = row_bytes(layout, rows[i], heap, spill_to_image(image, ids));
    if (!bytes) return std::move(bytes).take_error();
    matrix += *bytes;
    ids_at.emplace_back(rows[i].id, static_cast<uint32_t>(i));
  }
  // The row index maps each row id to its row number, sorted by id for the B-tree.
  std::sort(ids_at.begin(), ids_at.end());
  for (auto [id, at] : ids_at) index.u32(id).u32(at);
  auto row_index = write_bth(heap, 4, 4, index.str());
  if (!row_index) return std::move(row_index).take_error();
  uint32_t rows_hnid = 0;
  // Rows that fit in one heap item go in the heap; otherwise they go in blocks of a child node.
  if (!matrix.empty() && matrix.size() <= kMaxHeapItem) {
    auto hid = heap.allocate(matrix);
    if (!hid) return std::move(hid).take_error();
    rows_hnid = *hid;
  } else if (!matrix.empty()) {
    // Rows never straddle blocks; every block but the last is padded to the full size.
    auto node = std::make_shared<NodeImage>();
    // Only whole rows go in a block, so a block holds the largest multiple of the row size that
    // fits.
    size_t per_block = kMaxBlockData / row_size * row_size;
    for (size_t i = 0; i < matrix.size(); i += per_block) {
      node->blocks.push_back(matrix.substr(i, per_block));
      if (i + per_block < matrix.size()) node->blocks.back().resize(kMaxBlockData, '\0');
    }
    // The child's NID doubles as the rows id in the table header.
    rows_hnid = ids.next(kNidLtp);
    image.children.push_back({rows_hnid, std::move(node)});
  }
  auto root = heap.allocate(table_info(layout, *row_index, rows_hnid));
  if (!root) return std::move(root).take_error();
  heap.set_user_root(*root);
  image.blocks = heap.pages();
  return image;
}

TableWriter::TableWriter(const std::vector<uint32_t>& columns)
    : layout_(std::make_unique<TableLayout>(lay_out(columns))) {}
TableWriter::~TableWriter() = default;
TableWriter::TableWriter(TableWriter&&) noexcept = default;
TableWriter& TableWriter::operator=(TableWriter&&) noexcept = default;

Status TableWriter::write_heap_page(NodeDatabase& db, size_t page, std::string_view bytes) {
  auto bid = db.write_block(bytes);
  if (!bid) return std::move(bid).take_error();
  // The page number is kept so finish can order the blocks by page, since pages are written out of
  // order.
  heap_blocks_.push_back({page, *bid, static_cast<uint32_t>(bytes.size())});
  return {};
}

Status TableWriter::write_completed_pages(NodeDatabase& db) {
  for (auto& [page, bytes] : heap_.take_completed_pages())
    if (auto s = write_heap_page(db, page, bytes); !s) return s;
  return {};
}

Status TableWriter::add_row(NodeDatabase& db, const TableRow& row) {
  // Spilled values are written to the file at once and remembered as subnodes for finish.
  Spill spill = [&](const PropValue& p) -> Result<uint32_t> {
    auto bid = write_value(db, p.value, p.filled);
    if (!bid) return std::move(bid).take_error();
    Nid nid = ids_.next(kNidLtp);
    subnodes_.push_back({nid, *bid, 0});
    return nid;
  };
  auto bytes = row_bytes(*layout_, row, heap_, spill);
  if (!bytes) return std::move(bytes).take_error();
  // A block holds only whole rows; when the next row would overrun, the block is padded to full
  // size and written.
  size_t per_block = kMaxBlockData / bytes->size() * bytes->size();
  if (block_.size() + bytes->size() > per_block) {
    block_.resize(kMaxBlockData, '\0');
    auto bid = db.write_block(block_);
    if (!bid) return std::move(bid).take_error();
    row_blocks_.push_back(*bid);
    row_block_sizes_.push_back(static_cast<uint32_t>(block_.size()));
    block_.clear();
  }
  block_ += *bytes;
  // A row's number is the count of rows before it.
  index_.emplace_back(row.id, static_cast<uint32_t>(index_.size()));
  // Completed heap pages are written after each row, so only the open page stays in memory.
  return write_completed_pages(db);
}

Result<WrittenNode> TableWriter::finish(NodeDatabase& db) {
  uint32_t rows_hnid = 0;
  // Rows go in the heap only if no row block was written yet and they fit in one item.
  if (row_blocks_.empty() && !block_.empty() && block_.size() <= kMaxHeapItem) {
    auto hid = heap_.allocate(block_);
    if (!hid) return std::move(hid).take_error();
    rows_hnid = *hid;
  } else if (!block_.empty() || !row_blocks_.empty()) {
    if (!block_.empty()) {
      // The last row block is written unpadded.
      auto bid = db.write_block(block_);
      if (!bid) return std::move(bid).take_error();
      row_blocks_.push_back(*bid);
      row_block_sizes_.push_back(static_cast<uint32_t>(block_.size()));
    }
    auto tree = db.write_tree(row_blocks_, row_block_sizes_);
    if (!tree) return std::move(tree).take_error();
    rows_hnid = ids_.next(kNidLtp);
    subnodes_.push_back({rows_hnid, *tree, 0});
  }
  std::sort(index_.begin(), index_.end());
  LeBytes index;
  for (auto [id, at] : index_) index.u32(id).u32(at);
  auto row_index = write_bth(heap_, 4, 4, index.str());
  if (!row_index) return std::move(row_index).take_error();
  auto info = heap_.allocate(table_info(*layout_, *row_index, rows_hnid));
  if (!info) return std::move(info).take_error();
  heap_.set_user_root(*info);
  if (auto s = write_completed_pages(db); !s) return std::move(s).take_error();
  // Page 0 is written last here because its header holds the user root and fill levels.
  std::vector<std::string> rest = heap_.pages();  // page 0 and the last page
  for (size_t i = 0; i < rest.size(); ++i)
    if (auto s = write_heap_page(db, i == 0 ? 0 : heap_.page_count() - 1, rest[i]); !s)
      return std::move(s).take_error();
  // Heap blocks must be in page order in the data tree.
  std::sort(heap_blocks_.begin(), heap_blocks_.end());
  std::vector<Bid> bids;
  std::vector<uint32_t> sizes;
  for (const HeapBlock& b : heap_blocks_) {
    bids.push_back(b.bid);
    sizes.push_back(b.size);
  }
  WrittenNode out;
  auto data = db.write_tree(bids, sizes);
  if (!data) return std::move(data).take_error();
  out.data = *data;
  auto sub = db.write_subnodes(std::move(subnodes_));
  if (!sub) return std::move(sub).take_error();
  out.sub = *sub;
  return out;
}

}  // namespace qo::converter::pst
