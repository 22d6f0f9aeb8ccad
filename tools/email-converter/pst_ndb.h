// The node database of a Unicode PST file, written once from front to back: blocks (data, data
// trees, subnode trees) go to the file as they are made; the node and block B-trees, the
// allocation maps and the header are written by finish() from the indexes kept in memory (32 bytes
// a node, 24 a block).
//
// File layout: header at 0, the density list at 0x4200, then sections of 253,952 bytes from
// 0x4400, each opening with its allocation map page (and a page map every 8th section, a free map
// from the 128th section on every 496th, a free page map from the 8192nd on every 3968th). Blocks
// are aligned to 64 bytes, pages to 512; nothing is ever freed, so every section but the last is
// full and the file ends at the end of a section.
//
// Error texts: those of PendingFile::write_at, and exactly
//   "The PST file would pass its size limit"          (an offset past 2^62)
//   "A PST block cannot hold {n} bytes"               (more than 8,176 bytes in one block)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output_files.h"
#include "records/result.h"

namespace qo::converter::pst {

using Nid = uint32_t;
using Bid = uint64_t;

inline constexpr size_t kPageSize = 512;
inline constexpr size_t kBlockTrailerSize = 16;
inline constexpr size_t kMaxBlockSize = 8192;
inline constexpr size_t kMaxBlockData = kMaxBlockSize - kBlockTrailerSize;  // 8176
inline constexpr uint64_t kSectionSize = 496 * 8 * 64;                      // 253,952
inline constexpr uint64_t kFirstSection = 0x4400;
inline constexpr uint64_t kDensityListOffset = 0x4200;

enum NidType : uint8_t {
  kNidHeap = 0x00,
  kNidInternal = 0x01,
  kNidNormalFolder = 0x02,
  kNidSearchFolder = 0x03,
  kNidNormalMessage = 0x04,
  kNidAttachment = 0x05,
  kNidAssocMessage = 0x08,
  kNidHierarchyTable = 0x0D,
  kNidContentsTable = 0x0E,
  kNidAssocContentsTable = 0x0F,
  kNidSearchContentsTable = 0x10,
  kNidAttachmentTable = 0x11,
  kNidRecipientTable = 0x12,
  kNidLtp = 0x1F,
};

constexpr Nid make_nid(NidType type, uint32_t index) { return (index << 5) | type; }
constexpr uint32_t nid_index(Nid nid) { return nid >> 5; }
constexpr NidType nid_type(Nid nid) { return static_cast<NidType>(nid & 0x1F); }

// The file format's CRC: the reflected CRC-32 polynomial 0xEDB88320, started from `crc` (0 for a
// fresh sum) and not inverted.
uint32_t crc32(std::string_view bytes, uint32_t crc = 0);

// The signature of a block or page at file offset `ib` with id `bid`.
uint16_t block_signature(uint64_t ib, Bid bid);

// Little-endian bytes appended to a string.
class LeBytes {
 public:
  LeBytes& u8(uint8_t v) { return put(v, 1); }
  LeBytes& u16(uint16_t v) { return put(v, 2); }
  LeBytes& u32(uint32_t v) { return put(v, 4); }
  LeBytes& u64(uint64_t v) { return put(v, 8); }
  LeBytes& raw(std::string_view bytes) {
    s_.append(bytes);
    return *this;
  }
  LeBytes& zeros(size_t n) {
    s_.append(n, '\0');
    return *this;
  }
  LeBytes& put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  size_t size() const { return s_.size(); }
  std::string& str() { return s_; }
  std::string take() { return std::move(s_); }

 private:
  std::string s_;
};

// Overwrites `bytes` little-endian bytes of `out` at `pos` with `value`.
void put_le(std::string& out, size_t pos, uint64_t value, int bytes);
uint64_t get_le(std::string_view in, size_t pos, int bytes);

// One entry of a subnode tree: a node known only inside its parent node.
struct SubnodeRef {
  Nid nid = 0;
  Bid data = 0;
  Bid sub = 0;  // 0: the subnode has no subnodes of its own
};

// An entry of the node B-tree.
struct NodeRef {
  Nid nid = 0;
  Bid data = 0;
  Bid sub = 0;
  Nid parent = 0;
};

class NodeDatabase {
 public:
  // Starts a database in `file`, which must be empty.
  explicit NodeDatabase(PendingFile& file);

  // Writes one block of at most 8,176 bytes; an internal block is one of the tree blocks.
  Result<Bid> write_block(std::string_view data, bool internal = false);
  // Writes the blocks of one node's data stream: one block, or the blocks under an XBLOCK (or two
  // levels of them) when there are more. `blocks` must not be empty.
  Result<Bid> write_blocks(const std::vector<std::string>& blocks);
  // Writes the tree over data blocks already written (`sizes`: their data bytes); a single
  // block is its own tree.
  Result<Bid> write_tree(const std::vector<Bid>& leaves, const std::vector<uint32_t>& sizes);
  // Writes `data` cut into blocks of 8,176 bytes (an empty stream is one empty block), as
  // StreamWriter does.
  Result<Bid> write_stream(std::string_view data);
  // Writes a subnode tree over `entries` (any order; NIDs unique); 0 for no entries.
  Result<Bid> write_subnodes(std::vector<SubnodeRef> entries);

  // Adds a node to the node B-tree. NIDs must be unique.
  void add_node(const NodeRef& node) { nodes_.push_back(node); }
  // Marks `nid` as used, so the header's next-NID counters pass it.
  void note_nid(Nid nid);

  // Bytes written so far: the file's size if finish() came now, minus the B-trees.
  uint64_t size() const { return next_; }

  // Writes the B-trees, the maps and the header. The file is then complete but not committed.
  Status finish();

 private:
  struct BlockRef {
    Bid bid;
    uint64_t ib;
    uint16_t cb;
  };
  struct PageRef {
    uint64_t key;
    Bid bid;
    uint64_t ib;
  };

  Result<uint64_t> allocate(uint64_t size, uint64_t align);
  uint64_t section_reserved(uint64_t section) const;
  Result<Bid> write_tree_level(const std::vector<Bid>& bids, uint64_t total, uint8_t level);
  Result<std::vector<PageRef>> write_leaf_pages(bool nodes);
  Result<PageRef> write_btree(bool nodes);
  Result<PageRef> write_page(std::string page_data, uint8_t ptype, uint64_t key);
  Status write_maps();
  Status write_header(const PageRef& nbt, const PageRef& bbt);

  PendingFile& file_;
  uint64_t next_;            // first free offset
  uint64_t free_bytes_ = 0;  // bytes skipped at section starts
  Bid next_block_ = 4;
  Bid next_page_ = 4;
  std::vector<BlockRef> blocks_;
  std::vector<NodeRef> nodes_;
  std::vector<std::pair<uint64_t, uint64_t>> gaps_;  // [from, to) left free
  uint32_t next_nid_index_[32] = {};
};

// One node's data stream written while its bytes come: they are cut into blocks of 8,176 bytes,
// each written as soon as it is full, and finish() writes the tree over them. What stays in
// memory is the block being filled and 12 bytes a block written. An empty stream is one empty
// block.
class StreamWriter {
 public:
  explicit StreamWriter(NodeDatabase& db) : db_(db) {}

  Status append(std::string_view bytes);
  // Writes the last block and the tree; returns the stream's data block. Called once.
  Result<Bid> finish();

 private:
  Status write_leaf(std::string_view data);

  NodeDatabase& db_;
  std::string block_;  // bytes not yet written, less than a block
  std::vector<Bid> leaves_;
  std::vector<uint32_t> sizes_;
};

}  // namespace qo::converter::pst
