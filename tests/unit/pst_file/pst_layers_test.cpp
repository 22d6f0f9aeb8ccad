// The layers of the PST file: the node database (blocks, data and subnode trees, B-trees, maps,
// header) and the heap, B-tree-on-heap, property and table contexts on top of it. A small reader
// here walks what was written; the whole file is read by independent readers in the converter's
// program test.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "file_text.h"
#include "pst_ltp.h"
#include "pst_ndb.h"
#include "temp_dir.h"

namespace qo::converter::pst {
namespace {

namespace fs = std::filesystem;

// A written file, read back.
struct FileReader {
  // The whole written file; every offset below indexes into it.
  std::string bytes;
  // Filled from the leaf entries of the block B-tree, keyed by block id.
  std::map<Bid, std::pair<uint64_t, uint16_t>> blocks;  // bid -> offset, size
  // Filled from the leaf entries of the node B-tree, keyed by node id.
  std::map<Nid, NodeRef> nodes;
  // The depth of each leaf page reached; after construction only the node B-tree's leaves remain,
  // so equal values mean a balanced tree.
  std::vector<int> leaf_depths;

  // Reads `n` little-endian bytes at offset `at` of the file.
  uint64_t u(size_t at, int n) const { return get_le(bytes, at, n); }

  // Checks one B-tree page at offset `ib` and recurses depth first: the CRC of its first 496 bytes
  // must match the value at 500, the type byte at 496 must be 0x81 for the node tree or 0x80 for
  // the block tree, and the signature at 498 must derive from `ib` and the id at 504. Any failed
  // ASSERT returns from this call only, so the walk goes on elsewhere.
  void walk(uint64_t ib, bool nbt, int depth) {
    std::string_view page = std::string_view(bytes).substr(ib, kPageSize);
    ASSERT_EQ(crc32(page.substr(0, 496)), get_le(page, 500, 4));
    ASSERT_EQ(static_cast<uint8_t>(page[496]), nbt ? 0x81 : 0x80);
    ASSERT_EQ(get_le(page, 498, 2), block_signature(ib, get_le(page, 504, 8)));
    // Entry count at 488 and entry size at 490; entries start at the page's first byte.
    size_t count = static_cast<uint8_t>(page[488]), cb = static_cast<uint8_t>(page[490]);
    uint8_t level = static_cast<uint8_t>(page[491]);
    for (size_t i = 0; i < count; ++i) {
      size_t at = i * cb;
      if (level > 0) {
        // A branch entry keeps the child page's file offset in its third 8-byte field.
        walk(get_le(page, at + 16, 8), nbt, depth + 1);
      } else if (nbt) {
        // A node leaf entry: a 4-byte node id, two 8-byte block ids (data, then subnodes) and a
        // 4-byte parent node id at 24.
        NodeRef n{static_cast<Nid>(get_le(page, at, 4)), get_le(page, at + 8, 8),
                  get_le(page, at + 16, 8), static_cast<Nid>(get_le(page, at + 24, 4))};
        // Leaves are visited left to right, so strictly rising ids across the whole walk prove the
        // tree is sorted and holds no duplicate.
        ASSERT_TRUE(nodes.empty() || nodes.rbegin()->first < n.nid);
        nodes[n.nid] = n;
      } else {
        // A block leaf entry: an 8-byte block id, its 8-byte file offset, then a 2-byte data size.
        Bid bid = get_le(page, at, 8);
        ASSERT_TRUE(blocks.empty() || blocks.rbegin()->first < bid);
        blocks[bid] = {get_le(page, at + 8, 8), static_cast<uint16_t>(get_le(page, at + 16, 2))};
      }
    }
    // Only leaves record a depth; branch pages just recurse.
    if (level == 0) leaf_depths.push_back(depth);
  }

  // Both root page offsets come from the header, 8 bytes past each of the two root records; the
  // block tree is walked first so `block` can look up data referenced by nodes.
  explicit FileReader(const fs::path& p) : bytes(test::read_file(p)) {
    walk(u(0xE8 + 8, 8), false, 0);  // BBT root
    leaf_depths.clear();             // the node B-tree's are kept
    walk(u(0xD8 + 8, 8), true, 0);   // NBT root
  }

  // Looks the block up with bit 0 of its id cleared, then checks the trailer: size at 0, CRC of
  // the data at 4, block id at 8. EXPECT rather than ASSERT lets it still return the data.
  std::string block(Bid bid) const {
    auto [ib, cb] = blocks.at(bid & ~Bid{1});
    // The data plus its 16-byte trailer, rounded up to 64 bytes: "hello" is 5 bytes, so (5 + 16 +
    // 63) / 64 * 64 = 64, and the trailer sits at offset 48.
    size_t total = (cb + 16 + 63) / 64 * 64;
    std::string_view trailer = std::string_view(bytes).substr(ib + total - 16, 16);
    EXPECT_EQ(get_le(trailer, 0, 2), cb);
    EXPECT_EQ(get_le(trailer, 4, 4), crc32(std::string_view(bytes).substr(ib, cb)));
    EXPECT_EQ(get_le(trailer, 8, 8), bid);
    return bytes.substr(ib, cb);
  }

  // The blocks of a data tree, in order.
  std::vector<std::string> stream_blocks(Bid bid) const {
    std::string b = block(bid);
    // A clear bit 1 in the id marks a plain data block, returned alone.
    if (!(bid & 2)) return {b};
    std::vector<std::string> out;
    // Otherwise it is an index block: child count at 2, child ids as 8-byte values from offset 8.
    // Recursing flattens an index of indexes into its data blocks in order.
    size_t count = get_le(b, 2, 2);
    for (size_t i = 0; i < count; ++i)
      for (auto& part : stream_blocks(get_le(b, 8 + 8 * i, 8))) out.push_back(std::move(part));
    return out;
  }
  std::string stream(Bid bid) const {
    std::string out;
    for (const auto& b : stream_blocks(bid)) out += b;
    return out;
  }
  // Collects every subnode entry under a subnode tree, recursing through index blocks.
  std::map<Nid, SubnodeRef> subnodes(Bid bid) const {
    std::map<Nid, SubnodeRef> out;
    // Id 0 means the node has no subnode tree.
    if (bid == 0) return out;
    std::string b = block(bid);
    size_t count = get_le(b, 2, 2);
    for (size_t i = 0; i < count; ++i) {
      // Byte 1 is the level: at 0, entries are 24 bytes from offset 8 (4-byte node id, data id at
      // 8, subnode id at 16); otherwise 16-byte entries whose child id sits 8 bytes in.
      if (b[1] == 0) {
        size_t at = 8 + 24 * i;
        Nid nid = static_cast<Nid>(get_le(b, at, 4));
        out[nid] = {nid, get_le(b, at + 8, 8), get_le(b, at + 16, 8)};
      } else {
        // `merge` leaves keys already present untouched, so on a duplicate id the first entry seen
        // stays.
        out.merge(subnodes(get_le(b, 8 + 16 * i + 8, 8)));
      }
    }
    return out;
  }
};

// A heap read back from its pages.
struct HeapReader {
  // One string per heap page, in page order.
  std::vector<std::string> pages;
  // The page is the id's top 16 bits; bits 5 to 15 give a 1-based item index. The page map's
  // offset is the page's first 2 bytes, and item i runs from the offset stored at map + 4 + 2i to
  // the next one. For id 0x20: page 0, index 1, offsets read at map + 4 and map + 6.
  std::string item(uint32_t hid) const {
    const std::string& p = pages.at(hid >> 16);
    size_t map = get_le(p, 0, 2), index = ((hid >> 5) & 0x7FF) - 1;
    size_t from = get_le(p, map + 4 + 2 * index, 2), to = get_le(p, map + 6 + 2 * index, 2);
    return p.substr(from, to - from);
  }
  // The user root id is stored at byte 4 of the first page.
  uint32_t user_root() const { return static_cast<uint32_t>(get_le(pages[0], 4, 4)); }
  // Every record of the B-tree whose header is `hid`.
  std::vector<std::string> records(uint32_t hid) const {
    // The header item holds 0xB5, the key size, the data size, the number of index levels, then
    // the root id at 4.
    std::string h = item(hid);
    EXPECT_EQ(static_cast<uint8_t>(h[0]), 0xB5);
    std::vector<std::string> out;
    collect(static_cast<uint32_t>(get_le(h, 4, 4)), h[1], h[2], h[3], out);
    return out;
  }
  void collect(uint32_t hid, size_t key, size_t data, int levels,
               std::vector<std::string>& out) const {
    // Root id 0 is an empty tree, giving no records.
    if (hid == 0) return;
    std::string node = item(hid);
    // An index record is a key plus a 4-byte child id; a leaf record is a key plus its data.
    size_t rec = levels ? key + 4 : key + data;
    // Whole records only: bytes past the last full record are ignored.
    for (size_t at = 0; at + rec <= node.size(); at += rec) {
      if (levels)
        collect(static_cast<uint32_t>(get_le(node, at + key, 4)), key, data, levels - 1, out);
      else
        out.push_back(node.substr(at, rec));
    }
  }
};

class PstFileTest : public ::testing::Test {
 protected:
  // Runs `fill` on a fresh database, finishes and commits the file; returns its path.
  template <class Fill>
  fs::path written(Fill fill) {
    // Every file goes into this fixture's temporary directory.
    auto file = PendingFile::create(dir_.path());
    EXPECT_TRUE(file.ok());
    NodeDatabase db(*file);
    // An ASSERT failing inside `fill` returns only from `fill`, so the file is still finished and
    // committed.
    fill(db);
    // The database must finish successfully before the file is committed to its final path.
    EXPECT_TRUE(db.finish().ok());
    auto path = file->commit("t", ".pst");
    EXPECT_TRUE(path.ok());
    return *path;
  }

  test::TempDir dir_{"qo-pst"};
};

TEST(PstCrc, MatchesTheReflectedCrc32StartedAtZero) {
  // Expected values: zlib's CRC-32 of the same bytes with the pre- and post-inversion undone.
  struct Case {
    std::string bytes;
    uint32_t crc;
  };
  // All 256 byte values, once each, in order.
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const Case cases[] = {{"", 0},
                        {"123456789", 0x2DFD2D88},
                        {"The quick brown fox jumps over the lazy dog", 0xB9C60808},
                        {all_bytes, 0x2493092B}};
  for (const auto& c : cases) EXPECT_EQ(crc32(c.bytes), c.crc) << c.bytes;
  // Summing in two parts equals summing at once.
  EXPECT_EQ(crc32("56789", crc32("1234")), 0x2DFD2D88u);
}

TEST_F(PstFileTest, HeaderRootAndMapsDescribeTheFile) {
  fs::path p = written([](NodeDatabase& db) {
    // One small block and a node pointing at it, enough to make both B-trees and a map entry.
    auto bid = db.write_block("hello");
    ASSERT_TRUE(bid.ok());
    db.add_node({0x21, *bid, 0, 0});
    // Noting an id makes the header's next-index counter for that type one past it: 0x500 noted,
    // 0x501 expected at 430.
    db.note_nid(make_nid(kNidNormalMessage, 0x500));
  });
  FileReader r(p);
  const std::string& b = r.bytes;
  EXPECT_EQ(b.substr(0, 4), "!BDN");
  EXPECT_EQ(r.u(8, 2), 0x4D53u);
  EXPECT_EQ(r.u(10, 2), 23u);  // Unicode
  // Two header CRCs over different spans from offset 8: 471 bytes stored at 4, and 516 bytes
  // stored at 524.
  EXPECT_EQ(r.u(4, 4), crc32(std::string_view(b).substr(8, 471)));
  EXPECT_EQ(r.u(524, 4), crc32(std::string_view(b).substr(8, 516)));
  EXPECT_EQ(static_cast<uint8_t>(b[512]), 0x80);  // sentinel
  EXPECT_EQ(static_cast<uint8_t>(b[513]), 0x00);  // not encoded
  EXPECT_EQ(r.u(44 + 4 * kNidNormalMessage, 4), 0x501u);
  EXPECT_EQ(r.u(0xB8, 8), b.size());                    // end of file
  EXPECT_EQ(b.size(), kFirstSection + kSectionSize);    // one whole section
  EXPECT_EQ(r.u(0xC0, 8), kFirstSection);               // last allocation map
  EXPECT_EQ(static_cast<uint8_t>(b[0xB4 + 68]), 0x02);  // maps valid
  // The first section's allocation map: its own page and the page map, the block and the two
  // B-tree pages are taken; the rest is free and counted as free in the root.
  std::string_view amap = std::string_view(b).substr(kFirstSection, 496);
  EXPECT_EQ(static_cast<uint8_t>(b[kFirstSection + 496]), 0x84);
  EXPECT_EQ(get_le(b, kFirstSection + 500, 4), crc32(amap));
  size_t taken = 0;
  // Each set bit marks one 64-byte unit as taken; 496 bytes give 3,968 bits.
  for (unsigned char c : amap) taken += __builtin_popcount(c);
  // 33 units in all: 512 bytes each for the map page, the page map and the two B-tree pages, and
  // 64 bytes for the 5-byte block.
  EXPECT_EQ(taken, 8 + 8 + 1 + 8 + 8u);
  // Free space is counted in bytes: (3,968 − 33) × 64 = 251,840.
  EXPECT_EQ(r.u(0xC8, 8), (3968 - taken) * 64);
  EXPECT_EQ(r.block(r.nodes.at(0x21).data), "hello");
}

TEST_F(PstFileTest, BTreesStayBalancedForManyNodes) {
  constexpr uint32_t kNodes = 100000;
  fs::path p = written([](NodeDatabase& db) {
    auto bid = db.write_block("x");
    ASSERT_TRUE(bid.ok());
    // Nodes are added in falling order, yet the reader demands rising keys, so the writer must
    // sort them.
    for (uint32_t i = kNodes; i > 0; --i)
      db.add_node({make_nid(kNidNormalMessage, i), *bid, 0, 0x122});
  });
  FileReader r(p);
  ASSERT_EQ(r.nodes.size(), kNodes);
  EXPECT_EQ(r.nodes.begin()->first, make_nid(kNidNormalMessage, 1));
  std::vector<int> depths = r.leaf_depths;
  ASSERT_FALSE(depths.empty());
  for (int d : depths) EXPECT_EQ(d, depths.back());
  // Traced: 100,000 / 15 gives 6,667 leaves, then 334, 17 and 1 root branch, so leaves sit at
  // depth 3 below the root.
  EXPECT_EQ(depths.back(), 3);  // 100,000 entries, 15 a leaf, 20 a branch: four levels
}

TEST_F(PstFileTest, DataAndSubnodeTreesReadBack) {
  std::string small(100, 'a'), medium, large;
  // 3 × 8,176 + 5 bytes: three full blocks and a five-byte one, hence four children under one
  // index block.
  for (int i = 0; i < 3 * 8176 + 5; ++i) medium.push_back(static_cast<char>(i * 7));
  // 1,022 full blocks plus one byte need 1,023 data blocks, more than one index block holds.
  for (size_t i = 0; i < 1022 * kMaxBlockData + 1; ++i) large.push_back(static_cast<char>(i % 251));
  Bid small_bid = 0, medium_bid = 0, large_bid = 0, sub_bid = 0;
  fs::path p = written([&](NodeDatabase& db) {
    small_bid = *db.write_stream(small);
    medium_bid = *db.write_stream(medium);
    large_bid = *db.write_stream(large);
    std::vector<SubnodeRef> subs;
    // 700 subnodes all share the small stream's block; only the last is read back.
    for (uint32_t i = 1; i <= 700; ++i) subs.push_back({make_nid(kNidLtp, i), small_bid, 0});
    sub_bid = *db.write_subnodes(subs);
  });
  FileReader r(p);
  EXPECT_EQ(r.stream(small_bid), small);
  EXPECT_EQ(r.stream(medium_bid), medium);
  std::string x = r.block(medium_bid);
  // Byte 0 is the block type, byte 1 its level; the child count is at 2 and the total data size at
  // 4.
  EXPECT_EQ(x[0], 0x01);  // XBLOCK
  EXPECT_EQ(x[1], 0x01);
  EXPECT_EQ(get_le(x, 2, 2), 4u);
  EXPECT_EQ(get_le(x, 4, 4), medium.size());
  EXPECT_EQ(r.block(large_bid)[1], 0x02);  // XXBLOCK: past 1,021 blocks
  EXPECT_EQ(r.stream(large_bid), large);
  auto subs = r.subnodes(sub_bid);
  EXPECT_EQ(subs.size(), 700u);  // three SLBLOCKs under an SIBLOCK
  EXPECT_EQ(r.block(sub_bid)[1], 0x01);
  EXPECT_EQ(r.stream(subs.at(make_nid(kNidLtp, 700)).data), small);
}

// A value handed out in pieces of `piece` bytes, as a decoder hands out an attachment.
FilledValue filled_in_pieces(const std::string& bytes, size_t piece, uint64_t size) {
  // The lambda holds `bytes` by reference, so the string must outlive the returned value. `substr`
  // clamps, so the last piece may be short; the first failing `put` ends the fill with its status,
  // and empty bytes never call `put`.
  return {size, [&bytes, piece](const FilledValue::Put& put) -> Status {
            for (size_t at = 0; at < bytes.size(); at += piece)
              if (auto s = put(std::string_view(bytes).substr(at, piece)); !s) return s;
            return {};
          }};
}

TEST_F(PstFileTest, FilledValuesAreStoredAsHeldOnesAre) {
  // Sizes at the heap's limit and at the block edges, filled in pieces that fall across blocks,
  // match them, or hold several blocks at once.
  struct Case {
    size_t size;
    size_t piece;
  };
  const Case cases[] = {{0, 1},
                        {1, 1},
                        {kMaxHeapItem, 7},
                        {kMaxHeapItem + 1, 1000},
                        {kMaxBlockData, kMaxBlockData},
                        {kMaxBlockData + 1, 3},
                        {2 * kMaxBlockData, 5000},
                        {3 * kMaxBlockData - 1, 20000},
                        {1021 * kMaxBlockData + 1, 65536}};  // past one XBLOCK
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string bytes;
    // A fixed byte pattern, so both copies of the value hold the same bytes.
    for (size_t i = 0; i < c.size; ++i) bytes.push_back(static_cast<char>(i * 31 % 253));
    const FilledValue filled = filled_in_pieces(bytes, c.piece, c.size);
    WrittenNode held_node, filled_node;
    fs::path p = written([&](NodeDatabase& db) {
      SubnodeIds held_ids, filled_ids;
      // The same tag twice: once with the bytes held, once filled later through `filled`; the two
      // nodes must come out alike.
      auto held = build_properties({{0x37010102, bytes}}, held_ids);
      auto made = build_properties({{0x37010102, {}, &filled}}, filled_ids);
      ASSERT_TRUE(held.ok() && made.ok());
      held_node = *write_node(db, *held);
      auto w = write_node(db, *made);
      ASSERT_TRUE(w.ok()) << w.error();
      filled_node = *w;
    });
    FileReader r(p);
    HeapReader held_heap{r.stream_blocks(held_node.data)},
        filled_heap{r.stream_blocks(filled_node.data)};
    auto held_records = held_heap.records(held_heap.user_root());
    auto filled_records = filled_heap.records(filled_heap.user_root());
    // Equal property records mean the filled value got the same heap or subnode id as the held
    // one.
    ASSERT_EQ(filled_records, held_records);
    // The value's reference is the 4 bytes at offset 4 of its record.
    auto hnid = static_cast<uint32_t>(get_le(filled_records.at(0), 4, 4));
    // Values up to the heap item limit stay in the heap, so the node needs no subnode tree.
    if (c.size <= kMaxHeapItem) {
      EXPECT_EQ(filled_node.sub, 0u);
      EXPECT_EQ(filled_heap.item(hnid), bytes);
      continue;
    }
    auto held_blocks = r.stream_blocks(r.subnodes(held_node.sub).at(hnid).data);
    auto filled_blocks = r.stream_blocks(r.subnodes(filled_node.sub).at(hnid).data);
    // One block per started kMaxBlockData bytes: kMaxBlockData + 1 bytes make two.
    EXPECT_EQ(filled_blocks.size(), (c.size + kMaxBlockData - 1) / kMaxBlockData);
    ASSERT_EQ(filled_blocks, held_blocks);
  }
}

TEST_F(PstFileTest, AFilledValueThatMissesItsSizeOrFailsIsRefused) {
  // The fill gives `given` bytes in pieces of 4,096, then fails or not.
  struct Case {
    const char* name;
    uint64_t size;
    size_t given;
    bool fails;
    std::string error;
  };
  const Case cases[] = {
      {"short, streamed", 10001, 10000, false, "A PST value of 10001 bytes came to 10000"},
      {"long, streamed", 9999, 10000, false, "A PST value of 9999 bytes came to 10000"},
      {"short, for the heap", 100, 99, false, "A PST value of 100 bytes came to 99"},
      {"long, for the heap", 100, 5000, false, "A PST value of 100 bytes came to 4096"},
      {"failed, streamed", 10000, 5000, true, "The source went away"},
      {"failed, for the heap", 100, 50, true, "The source went away"},
  };
  // 10,000 bytes cover the largest `given`; each piece is at most 4,096 of them.
  const std::string bytes(10000, 'v');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FilledValue filled{
        c.size, [&](const FilledValue::Put& put) -> Status {
          for (size_t at = 0; at < c.given; at += 4096)
            if (auto s = put(bytes.substr(at, std::min<size_t>(4096, c.given - at))); !s) return s;
          // A failure after the bytes must surface unchanged as the error.
          if (c.fails) return err("The source went away");
          return {};
        }};
    written([&](NodeDatabase& db) {
      SubnodeIds ids;
      auto image = build_properties({{0x37010102, {}, &filled}}, ids);
      // The mismatch or failure may be reported while the properties are built or only when the
      // node is written; either way the message must be the same.
      if (!image) {
        EXPECT_EQ(image.error(), c.error);
        return;
      }
      auto node = write_node(db, *image);
      ASSERT_FALSE(node.ok());
      EXPECT_EQ(node.error(), c.error);
    });
  }
}

TEST_F(PstFileTest, BlocksNeverCrossASectionStart) {
  fs::path p = written([](NodeDatabase& db) {
    // Each 8,000-byte block takes (8,000 + 16 + 63) / 64 × 64 = 8,064 bytes, so 40 of them
    // overflow the first section.
    std::string block(8000, 'b');
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(db.write_block(block).ok());
  });
  FileReader r(p);
  for (const auto& [bid, at] : r.blocks) {
    // Offset within its section, counted from the first section's start.
    uint64_t start = (at.first - kFirstSection) % kSectionSize;
    // The first 512 bytes of a section are its map page, so no block may start inside them.
    EXPECT_GE(start, 512u) << "block over a section's map page";
    EXPECT_LE(start + (at.second + 16 + 63) / 64 * 64, kSectionSize);
  }
  // The file ends on a section boundary.
  EXPECT_EQ((r.bytes.size() - kFirstSection) % kSectionSize, 0u);
  EXPECT_EQ(r.u(0xC0, 8), kFirstSection + kSectionSize);  // the second section's map
}

TEST(PstHeap, ItemsPagesAndLimits) {
  Heap heap(kHeapClientProperties);
  std::vector<std::pair<uint32_t, std::string>> items;
  for (int i = 0; i < 40; ++i) {
    // Items of 1,000 to 1,039 bytes, each with its own letter, so a mixed-up id shows in the
    // content.
    std::string v(1000 + i, static_cast<char>('a' + i % 26));
    auto hid = heap.allocate(v);
    ASSERT_TRUE(hid.ok());
    items.emplace_back(*hid, v);
  }
  EXPECT_EQ(items[0].first, 0x20u);     // page 0, item 1
  EXPECT_EQ(items[8].first >> 16, 1u);  // eight items of about 1 KB fill a page
  // 3,581 bytes is over the item limit, and the exact message is part of the contract.
  EXPECT_EQ(heap.allocate(std::string(3581, 'x')).error(),
            "A PST heap item cannot hold 3581 bytes");
  heap.set_user_root(items[3].first);
  HeapReader r{heap.pages()};
  ASSERT_GE(r.pages.size(), 5u);
  // Each page must fit in one data block.
  for (const auto& page : r.pages) EXPECT_LE(page.size(), kMaxBlockData);
  // Page 0 carries the 0xEC signature at byte 2 and the client type at byte 3.
  EXPECT_EQ(static_cast<uint8_t>(r.pages[0][2]), 0xEC);
  EXPECT_EQ(static_cast<uint8_t>(r.pages[0][3]), kHeapClientProperties);
  EXPECT_EQ(r.user_root(), items[3].first);
  for (const auto& [hid, v] : items) EXPECT_EQ(r.item(hid), v);
}

TEST(PstHeap, BitmapPagesEvery128thPageFromTheEighth) {
  Heap heap(kHeapClientTable);
  std::vector<std::pair<uint32_t, std::string>> items;
  for (int i = 0; i < 9 * 3; ++i) {
    // 3,000-byte items, two per page, so 27 items need more than nine pages.
    std::string v(3000, static_cast<char>('A' + i % 26));
    auto hid = heap.allocate(v);
    ASSERT_TRUE(hid.ok());
    items.emplace_back(*hid, v);
  }
  HeapReader r{heap.pages()};
  ASSERT_GE(r.pages.size(), 10u);
  // Page 8 carries a longer header, so its page map lies after 66 header bytes and two items; the
  // modulo term is the padding to an even offset, here 0.
  EXPECT_EQ(get_le(r.pages[8], 0, 2), 66u + 3000 * 2 + (3000 * 2) % 2);  // page map after 66 bytes
  for (const auto& [hid, v] : items) EXPECT_EQ(r.item(hid), v);
}

TEST(PstBth, ManyRecordsGetIndexLevels) {
  Heap heap(kHeapClientBth);
  LeBytes records;
  // 8-byte records (4-byte key, 4-byte data) with rising keys 0, 3, 6 and so on.
  for (uint32_t k = 0; k < 20000; ++k) records.u32(k * 3).u32(k);
  auto hid = write_bth(heap, 4, 4, records.str());
  ASSERT_TRUE(hid.ok());
  HeapReader r{heap.pages()};
  std::string header = r.item(*hid);
  EXPECT_EQ(header[3], 1);  // one index level: 45 leaves of 447 records
  auto got = r.records(*hid);
  ASSERT_EQ(got.size(), 20000u);
  for (uint32_t k = 0; k < 20000; ++k) ASSERT_EQ(get_le(got[k], 0, 4), k * 3);
  Heap empty(kHeapClientBth);
  auto none = write_bth(empty, 2, 6, "");
  ASSERT_TRUE(none.ok());
  // An empty tree still gets a header, with root id 0.
  EXPECT_EQ(get_le(HeapReader{empty.pages()}.item(*none), 4, 4), 0u);
}

TEST(PstPropertyContext, InlineHeapAndSubnodeValues) {
  // A 5,000-byte value is over the heap item limit; the text is little-endian UTF-16.
  std::string big(5000, 'z'), text = "t\0e\0x\0t\0";
  std::string int32 = "\x2A\0\0\0", boolean = "\x01", time = "\x01\x02\x03\x04\x05\x06\x07\x08";
  SubnodeIds ids;
  auto image = build_properties({{0x1000001F, text},
                                 {0x0E070003, int32},
                                 {0x0E1B000B, boolean},
                                 {0x00390040, time},
                                 {0x10130102, big},
                                 {0x0037001F, {}}},
                                ids);
  ASSERT_TRUE(image.ok());
  HeapReader r{image->blocks};
  EXPECT_EQ(static_cast<uint8_t>(r.pages[0][3]), kHeapClientProperties);
  auto records = r.records(r.user_root());
  ASSERT_EQ(records.size(), 6u);
  std::map<uint16_t, std::string> by_id;
  for (const auto& rec : records) by_id[static_cast<uint16_t>(get_le(rec, 0, 2))] = rec;
  // Values of up to 4 bytes sit in the record itself.
  EXPECT_EQ(get_le(by_id[0x0E07], 4, 4), 42u);  // inline
  EXPECT_EQ(get_le(by_id[0x0E1B], 4, 4), 1u);
  EXPECT_EQ(r.item(static_cast<uint32_t>(get_le(by_id[0x0039], 4, 4))), time);
  EXPECT_EQ(r.item(static_cast<uint32_t>(get_le(by_id[0x1000], 4, 4))), text);
  // An empty value still gets its own zero-length heap item.
  EXPECT_EQ(r.item(static_cast<uint32_t>(get_le(by_id[0x0037], 4, 4))), "");
  Nid spilled = static_cast<Nid>(get_le(by_id[0x1013], 4, 4));
  ASSERT_EQ(image->streams.size(), 1u);
  EXPECT_EQ(image->streams[0].nid, spilled);
  // Heap ids have their low 5 bits clear (the index starts at bit 5), so any set bit there marks a
  // node id.
  EXPECT_NE(spilled & 0x1F, 0u);  // a subnode, not a heap id
  EXPECT_EQ(image->streams[0].bytes, big);
}

TEST(PstTableContext, RowsCellsAndTheRowMatrixInASubnode) {
  const std::vector<uint32_t> columns = {0x0037001F, 0x0E080003, 0x0E1B000B, 0x00390040};
  std::vector<TableRow> rows;
  // A deque never moves its elements on emplace_back, so the stored values stay valid while rows
  // are built.
  std::deque<std::string> keep;
  for (uint32_t i = 0; i < 200; ++i) {
    TableRow row{1000 - i, {}};
    // Subjects of 2 to 10 bytes, cycling with i.
    row.values.push_back({0x0037001F, keep.emplace_back(std::string(2 * (i % 5 + 1), 'S'))});
    // Only odd rows carry this column, so its existence bit must be clear on even rows.
    if (i % 2) row.values.push_back({0x0E080003, keep.emplace_back(std::string("\x07\0\0\0", 4))});
    row.values.push_back({0x0E1B000B, keep.emplace_back("\x01")});
    rows.push_back(row);
  }
  SubnodeIds ids;
  auto image = build_table(columns, rows, ids);
  ASSERT_TRUE(image.ok());
  HeapReader r{image->blocks};
  std::string info = r.item(r.user_root());
  ASSERT_EQ(static_cast<uint8_t>(info[0]), 0x7C);
  size_t cols = static_cast<uint8_t>(info[1]);
  // The four given columns plus two added ones.
  ASSERT_EQ(cols, 6u);
  size_t row_size = get_le(info, 8, 2);
  // Columns sorted by tag; row id at 0 with bit 0.
  std::map<uint32_t, std::tuple<size_t, size_t, size_t>> col;
  uint32_t last = 0;
  for (size_t c = 0; c < cols; ++c) {
    // Column entries start at 22, 8 bytes each: tag, 2-byte offset, 1-byte size, 1-byte existence
    // bit index.
    size_t at = 22 + 8 * c;
    uint32_t tag = static_cast<uint32_t>(get_le(info, at, 4));
    EXPECT_GT(tag, last);
    last = tag;
    col[tag] = {get_le(info, at + 4, 2), static_cast<uint8_t>(info[at + 6]),
                static_cast<uint8_t>(info[at + 7])};
  }
  EXPECT_EQ(col[0x67F20003], std::make_tuple(size_t{0}, size_t{4}, size_t{0}));
  EXPECT_EQ(std::get<1>(col[0x00390040]), 8u);
  EXPECT_EQ(std::get<0>(col[0x00390040]) % 8, 0u);
  EXPECT_EQ(row_size, 8 + 8 + 4 + 4 + 1 + 1u);
  // 200 rows of 26 bytes: the matrix is a subnode, each block but the last padded to 8,176.
  Nid rows_nid = static_cast<Nid>(get_le(info, 14, 4));
  ASSERT_EQ(image->children.size(), 1u);
  EXPECT_EQ(image->children[0].nid, rows_nid);
  const auto& blocks = image->children[0].node->blocks;
  ASSERT_EQ(blocks.size(), 1u);  // 200 * 26 = 5,200 bytes
  std::string matrix = blocks[0];
  ASSERT_EQ(matrix.size(), 200 * row_size);
  // Row index: ids sorted, each to its row.
  auto index = r.records(static_cast<uint32_t>(get_le(info, 10, 4)));
  ASSERT_EQ(index.size(), 200u);
  // Row ids run 1,000 down to 801, so the smallest id, 801, belongs to the last row, 199.
  EXPECT_EQ(get_le(index[0], 0, 4), 801u);
  EXPECT_EQ(get_le(index[0], 4, 4), 199u);
  // The offset of the existence bitmap in each row.
  size_t ceb = get_le(info, 6, 2);
  auto [size_at, size_cb, size_bit] = col[0x0E080003];
  for (size_t i = 0; i < 2; ++i) {
    std::string_view row = std::string_view(matrix).substr(i * row_size, row_size);
    EXPECT_EQ(get_le(row, 0, 4), 1000 - i);
    // Bits are taken most significant first: bit b is in byte ceb + b / 8 under mask 0x80 >> (b %
    // 8).
    bool has_size = (static_cast<uint8_t>(row[ceb + size_bit / 8]) & (0x80 >> (size_bit % 8))) != 0;
    EXPECT_EQ(has_size, i % 2 == 1);
    if (has_size) {
      EXPECT_EQ(get_le(row, size_at, size_cb), 7u);
    }
    auto [subj_at, subj_cb, subj_bit] = col[0x0037001F];
    EXPECT_EQ(r.item(static_cast<uint32_t>(get_le(row, subj_at, 4))),
              std::string(2 * (i % 5 + 1), 'S'));
  }
}

TEST(PstTableContext, LargeMatricesPadEveryBlockButTheLast) {
  std::vector<TableRow> rows(1000);
  for (uint32_t i = 0; i < rows.size(); ++i) rows[i].id = i;
  SubnodeIds ids;
  // No columns, so each 9-byte row holds only the added ones.
  auto image = build_table({}, rows, ids);  // rows of 9 bytes
  ASSERT_TRUE(image.ok());
  const auto& blocks = image->children.at(0).node->blocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), kMaxBlockData);
  // 8,176 / 9 leaves 908 rows in the padded first block; the remaining 92 rows take 828 bytes.
  EXPECT_EQ(blocks[1].size(), (1000 - kMaxBlockData / 9) * 9);
}

TEST_F(PstFileTest, TableWrittenRowByRowReadsBackWhole) {
  // 5,000 rows with a text each: the row matrix spans many blocks and the heap many pages, most
  // of them written before the table is finished.
  constexpr uint32_t kRows = 5000;
  // Texts of 2 to 180 bytes, so the heap grows across many pages.
  auto text = [](uint32_t i) {
    return std::string(2 * (i % 90 + 1), static_cast<char>('a' + i % 26));
  };
  WrittenNode node;
  fs::path p = written([&](NodeDatabase& db) {
    TableWriter table({0x0037001F, 0x0E080003});
    for (uint32_t i = 0; i < kRows; ++i) {
      std::string t = text(i), size = std::string("\0\0\0\0", 4);
      // The size column holds the row's index i as 4 little-endian bytes.
      put_le(size, 0, i, 4);
      // Row ids fall from 5,000 to 1 as rows are added.
      ASSERT_TRUE(table.add_row(db, {kRows - i, {{0x0037001F, t}, {0x0E080003, size}}}).ok());
    }
    EXPECT_EQ(table.rows(), kRows);
    auto w = table.finish(db);
    ASSERT_TRUE(w.ok());
    node = *w;
  });
  FileReader r(p);
  HeapReader heap{r.stream_blocks(node.data)};
  EXPECT_GT(heap.pages.size(), 20u);
  std::string info = heap.item(heap.user_root());
  ASSERT_EQ(static_cast<uint8_t>(info[0]), 0x7C);
  size_t row_size = get_le(info, 8, 2);
  auto index = heap.records(static_cast<uint32_t>(get_le(info, 10, 4)));
  ASSERT_EQ(index.size(), kRows);
  EXPECT_EQ(get_le(index[0], 0, 4), 1u);         // ids sorted
  // The smallest id, 1, was added last, as row 4,999.
  EXPECT_EQ(get_le(index[0], 4, 4), kRows - 1);  // row number of id 1
  auto subs = r.subnodes(node.sub);
  auto rows_block = r.stream_blocks(subs.at(static_cast<Nid>(get_le(info, 14, 4))).data);
  std::string matrix;
  for (size_t b = 0; b < rows_block.size(); ++b) {
    if (b + 1 < rows_block.size()) {
      EXPECT_EQ(rows_block[b].size(), kMaxBlockData);
    }
    // Each block holds whole rows only; the tail left over after the last row is padding and is
    // dropped.
    matrix += rows_block[b].substr(0, rows_block[b].size() / row_size * row_size);
  }
  ASSERT_EQ(matrix.size(), kRows * row_size);
  // Every seventh row is checked.
  for (uint32_t i = 0; i < kRows; i += 7) {
    std::string_view row = std::string_view(matrix).substr(i * row_size, row_size);
    ASSERT_EQ(get_le(row, 0, 4), kRows - i);
    // Columns: row id, version, then the text's heap id and the size, by their tags' order.
    EXPECT_EQ(heap.item(static_cast<uint32_t>(get_le(row, 8, 4))), text(i));
    EXPECT_EQ(get_le(row, 12, 4), i);
  }
}

}  // namespace
}  // namespace qo::converter::pst
