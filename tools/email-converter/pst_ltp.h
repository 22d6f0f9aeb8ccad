// Lists, tables and properties over the node database: the heap inside a node, the B-tree on
// that heap, property contexts (an object's properties) and table contexts (rows of properties).
//
// A node is first built in memory as a NodeImage (its data blocks and subnodes, large values only
// viewed), then written with write_node(); one message's nodes are in memory at a time.
//
// A value may also be filled by its maker while it is written (FilledValue), so that a large one
// (an attachment's bytes) goes to the file's blocks a piece at a time and is never held whole.
//
// Error texts: those of NodeDatabase, those a FilledValue's fill answers, and exactly
//   "A PST heap item cannot hold {n} bytes"       (more than 3,580 bytes in one heap item)
//   "A PST heap cannot hold more items"            (65,535 pages of 2,047 items)
//   "A PST value of {size} bytes came to {n}"      (a FilledValue's fill gave other than its size)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pst_ndb.h"
#include "records/result.h"

namespace qo::converter::pst {

inline constexpr size_t kMaxHeapItem = 3580;
inline constexpr uint8_t kHeapClientTable = 0x7C, kHeapClientBth = 0xB5,
                         kHeapClientProperties = 0xBC;

// Property types as stored in a tag's low 16 bits.
enum PropType : uint16_t {
  kTypeInt16 = 0x0002,
  kTypeInt32 = 0x0003,
  kTypeFloat32 = 0x0004,
  kTypeFloat64 = 0x0005,
  kTypeCurrency = 0x0006,
  kTypeError = 0x000A,
  kTypeBoolean = 0x000B,
  kTypeObject = 0x000D,
  kTypeInt64 = 0x0014,
  kTypeString8 = 0x001E,
  kTypeUnicode = 0x001F,
  kTypeTime = 0x0040,
  kTypeGuid = 0x0048,
  kTypeBinary = 0x0102,
};

constexpr uint16_t prop_type(uint32_t tag) { return static_cast<uint16_t>(tag & 0xFFFF); }
constexpr uint16_t prop_id(uint32_t tag) { return static_cast<uint16_t>(tag >> 16); }
// The size of a fixed-size value, 0 for a variable-size one (strings, binaries, objects).
size_t fixed_size(uint16_t type);

// A variable-size value of `size` bytes not held but made while it is written: `fill` hands its
// bytes in order to `put`, a piece at a time, and answers put's first error or one of its own.
struct FilledValue {
  using Put = std::function<Status(std::string_view)>;
  uint64_t size = 0;
  std::function<Status(const Put& put)> fill;
};

// One property: its 32-bit tag and its value as stored (little-endian; text as UTF-16LE; an
// object as the 8 bytes NID + size of the subnode holding it). The value is only viewed; with
// `filled` the value is what that fills (stored as a held value of its size would be) and `value`
// is not read.
struct PropValue {
  uint32_t tag = 0;
  std::string_view value;
  const FilledValue* filled = nullptr;
};

// A node ready to be written: data blocks, and subnodes that are byte streams (viewed, or filled
// while they are written) or nodes of their own.
struct NodeImage {
  std::vector<std::string> blocks;
  struct Stream {
    Nid nid;
    std::string_view bytes;
    const FilledValue* filled = nullptr;  // set: the stream is what this fills
  };
  std::vector<Stream> streams;
  struct Child {
    Nid nid;
    std::shared_ptr<NodeImage> node;
  };
  std::vector<Child> children;
};

// Writes the node's subnodes and data; returns its data block and subnode tree (0 for none).
struct WrittenNode {
  Bid data = 0;
  Bid sub = 0;
};
Result<WrittenNode> write_node(NodeDatabase& db, const NodeImage& node);

// The heap of one node, built in pages of at most 8,176 bytes.
class Heap {
 public:
  explicit Heap(uint8_t client_signature);
  // Stores `bytes` (at most 3,580); returns its heap id.
  Result<uint32_t> allocate(std::string_view bytes);
  void set_user_root(uint32_t hid) { user_root_ = hid; }
  // The pages with their headers and page maps: the node's data blocks.
  std::vector<std::string> pages() const;
  // The pages no item will go to any more (every page but the first and the last), each once,
  // with its number; their bytes are dropped. pages() then leaves them out. A page's fill levels
  // of pages not yet complete read as full.
  std::vector<std::pair<size_t, std::string>> take_completed_pages();
  size_t page_count() const { return pages_.size(); }

 private:
  struct Page {
    std::string data;               // header and items
    std::vector<uint16_t> offsets;  // where each item starts
    bool taken = false;
  };
  static size_t header_size(size_t page);
  static size_t room_left(const Page& p);
  std::string page_bytes(size_t index) const;
  uint8_t level(size_t page) const;
  std::string finished_page(size_t index) const;

  uint8_t client_;
  uint32_t user_root_ = 0;
  std::vector<Page> pages_;
  std::vector<uint8_t> levels_;  // fill level of each completed page
  size_t taken_up_to_ = 1;       // pages below this were taken (page 0 never is)
};

// Stores a B-tree of `records` (each key then data, sorted by key, `key_size` + `data_size`
// bytes, laid end to end) in `heap`; returns the heap id of its header.
Result<uint32_t> write_bth(Heap& heap, uint8_t key_size, uint8_t data_size,
                           std::string_view records);

// Numbers the subnodes a node's values spill into.
class SubnodeIds {
 public:
  explicit SubnodeIds(uint32_t first_index = 0x100) : next_(first_index) {}
  Nid next(NidType type) { return make_nid(type, next_++); }

 private:
  uint32_t next_;
};

// A property context over `props` (tags unique; any order). Values over 3,580 bytes become
// stream subnodes of the image (filled ones are filled when the image is written, smaller filled
// ones here); object values must name a subnode the caller adds.
Result<NodeImage> build_properties(std::vector<PropValue> props, SubnodeIds& ids);

// A table context: columns (tags, without the row id and row version columns, which every table
// has) and rows (an id each, and values matched to the columns by tag; others are ignored).
struct TableRow {
  uint32_t id = 0;
  std::vector<PropValue> values;
};
Result<NodeImage> build_table(const std::vector<uint32_t>& columns,
                              const std::vector<TableRow>& rows, SubnodeIds& ids);

struct TableLayout;

// A table context written while its rows come, for tables of any length: full row blocks and
// full heap pages go to the file at once. What stays in memory is the heap page and the row block
// being filled, the ids of the blocks written and 8 bytes a row for the row index.
class TableWriter {
 public:
  explicit TableWriter(const std::vector<uint32_t>& columns);
  ~TableWriter();
  TableWriter(TableWriter&&) noexcept;
  TableWriter& operator=(TableWriter&&) noexcept;

  Status add_row(NodeDatabase& db, const TableRow& row);
  // Writes what is left; returns the node's data and subnodes. Called once.
  Result<WrittenNode> finish(NodeDatabase& db);
  size_t rows() const { return index_.size(); }

 private:
  Status write_completed_pages(NodeDatabase& db);

  std::unique_ptr<TableLayout> layout_;
  Heap heap_{kHeapClientTable};
  std::string block_;  // rows not yet written
  std::vector<Bid> row_blocks_;
  std::vector<uint32_t> row_block_sizes_;
  struct HeapBlock {
    size_t page;
    Bid bid;
    uint32_t size;
    bool operator<(const HeapBlock& o) const { return page < o.page; }
  };
  Status write_heap_page(NodeDatabase& db, size_t page, std::string_view bytes);
  std::vector<HeapBlock> heap_blocks_;
  std::vector<SubnodeRef> subnodes_;
  std::vector<std::pair<uint32_t, uint32_t>> index_;  // row id, row number
  SubnodeIds ids_;
};

}  // namespace qo::converter::pst
