// A compound file writer: storages and streams in one file, as the Outlook message (.msg) and Word
// (.doc) files hold them.
//
// The file is version 3 (512-byte sectors). Streams shorter than 4096 bytes live in the mini
// stream (64-byte mini sectors); longer ones in sectors of their own. The directory's sibling
// trees are balanced and colored as valid red-black trees. Stream bytes of 4096 bytes and more go
// to an unnamed temporary file in the folder given to create(), so streams of any size are
// written without holding them in memory; small streams are kept in memory until write_to().
//
// Error texts, exactly:
//   "Cannot write {dir}: {reason}"                     (the temporary file cannot be made or used)
//   "Compound file name \"{name}\" is not 1 to 31 characters without /, \\, : or !"
//   "Compound file entry \"{name}\" exists twice in one storage"
//   "Compound file stream \"{name}\" is larger than 2 GiB"
//   and the texts of PendingFile::append.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output_files.h"
#include "records/result.h"

namespace qo::converter {

class CfbWriter {
 public:
  using Clsid = std::array<uint8_t, 16>;
  using EntryId = uint32_t;
  static constexpr EntryId kRoot = 0;

  // A writer whose temporary file lies in `temp_dir` (a folder OutputRoot handed out).
  static Result<CfbWriter> create(const fs::path& temp_dir);
  CfbWriter(CfbWriter&& other) noexcept;
  CfbWriter& operator=(CfbWriter&& other) noexcept;
  CfbWriter(const CfbWriter&) = delete;
  CfbWriter& operator=(const CfbWriter&) = delete;
  ~CfbWriter();

  // A new storage named `name` in the storage `parent`.
  Result<EntryId> add_storage(EntryId parent, std::string_view name, const Clsid& clsid = {});
  // A new empty stream named `name` in the storage `parent`; append() fills it.
  Result<EntryId> add_stream(EntryId parent, std::string_view name);
  // A new stream holding `bytes`.
  Result<EntryId> add_stream(EntryId parent, std::string_view name, std::string_view bytes);
  // Appends `bytes` to the stream `stream`.
  Status append(EntryId stream, std::string_view bytes);
  void set_clsid(EntryId storage, const Clsid& clsid);

  // Writes the whole compound file to `out` (which must be empty). The writer is spent after it.
  Status write_to(PendingFile& out);

 private:
  struct Extent {
    uint64_t offset;
    uint64_t size;
  };
  struct Entry {
    std::u16string name;
    std::string shown_name;  // as given, for error texts
    uint8_t type = 0;        // 1 storage, 2 stream, 5 root
    Clsid clsid{};
    EntryId parent = 0;
    std::vector<EntryId> children;
    std::string small;            // the bytes while the stream is short
    std::vector<Extent> spilled;  // the bytes in the temporary file once it is not
    uint64_t size = 0;
    // Filled by the layout.
    uint32_t start = 0;
    uint32_t left = 0, right = 0, child = 0;
    bool red = false;
  };
  struct Layout;

  CfbWriter() = default;
  static Entry make_entry(std::u16string name, std::string shown, uint8_t type, EntryId parent);
  Result<EntryId> add_entry(EntryId parent, std::string_view name, uint8_t type);
  Status spill(Entry& e, std::string_view bytes);
  Status copy_spilled(const Entry& e, PendingFile& out) const;
  void build_tree(EntryId storage);
  EntryId build_subtree(std::vector<EntryId>& sorted, size_t begin, size_t end, int depth,
                        int deepest);
  std::string directory_bytes() const;
  void build_trees();
  void place_sectors(Layout& l);
  void fill_tables(Layout& l) const;
  std::string mini_stream_bytes(const Layout& l) const;
  static std::string header_bytes(const Layout& l);
  static std::string difat_bytes(const Layout& l);

  int temp_fd_ = -1;
  fs::path temp_dir_;
  uint64_t temp_size_ = 0;
  std::vector<Entry> entries_;
  // Every storage's children by the name the directory compares, so a storage of many entries
  // (an Outlook message of thousands of recipients) is checked for a taken name at once.
  std::set<std::pair<EntryId, std::u16string>> child_names_;
};

}  // namespace qo::converter
