// Placement shared by the writers: a message's own file, and files that gather many messages (one
// per folder, or one for all) and are completed when the export ends.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format_writer.h"

namespace qo::converter {

// Where a gathering file goes: the folder holding it and its base name.
struct Placement {
  fs::path dir;
  std::string base;
};

// Per folder: A/B gives the folder root/A and the base B; combined: the root and the collection
// name. `key` tells gatherings apart ("" when combined).
Result<Placement> gathering_place(const WriterSettings& settings, const std::string& folder);
std::string gathering_key(const WriterSettings& settings, const std::string& folder);

// Open gathering files by key. Each is written under a temporary name and committed by finish().
// At most kOpenDescriptors of them hold a descriptor at a time (the least recently used is closed
// and opened again when its next entry comes), so any number of folders can be gathered.
class GatheredFiles {
 public:
  struct Options {
    std::string ext{};        // ".mbox", ".csv", ...
    std::string prologue{};   // written when a file is opened
    std::string epilogue{};   // written before a file is committed
    std::string separator{};  // written between two entries of one file
    uint64_t split_size = 0;  // 0: never split; else numbered files of at most this many bytes
  };

  // With a ledger, each entry added is held there and settled when its file is committed or lost.
  explicit GatheredFiles(Options options, MessageLedger* ledger = nullptr)
      : options_(std::move(options)), ledger_(ledger) {}

  // Appends one entry to the file of `key` (opened at `place` on first use); an entry that cannot
  // be written whole leaves the file as it was. With splitting, a file that already holds an entry
  // and would grow past the size is committed first and the next numbered file begun (when that
  // commit fails, its entries are lost and so is this one); a single entry larger than the size
  // gets a file of its own.
  Status add(const std::string& key, const Placement& place, std::string_view entry);
  // The same for an entry in pieces, written one after the other.
  Status add(const std::string& key, const Placement& place,
             std::span<const std::string_view> entry);
  // Appends an entry to a file in as many steps as it likes; a failure leaves the file as it was
  // before the entry.
  using EntryWrite = std::function<Status(PendingFile&)>;
  // The same for an entry of `entry_size` bytes that `write` appends (a large one, in parts).
  Status add(const std::string& key, const Placement& place, uint64_t entry_size,
             const EntryWrite& write);

  // Entries added from now on are in doubt (see FormatWriter::set_in_doubt): a file that holds one
  // keeps an identical file an earlier converter left under one of its names instead of adding a
  // copy; its messages are all in that file already.
  void set_in_doubt(bool in_doubt) { in_doubt_ = in_doubt; }

  // Commits every open file; the first failure is returned after all were tried.
  Status finish();

  static constexpr size_t kOpenDescriptors = 64;

 private:
  struct Open;
  using Recent = std::list<Open*>;
  struct Open {
    Placement place;
    std::optional<PendingFile> file;
    uint64_t entries = 0;
    int part = 0;                // number of the file being written (splitting only)
    std::vector<uint64_t> held;  // the ledger's numbers of its entries
    bool in_doubt = false;       // whether the file holds an entry in doubt
    std::optional<Recent::iterator> recent;  // its place in recent_ while its file is open
  };
  Status begin_file(Open& open);
  Status commit_file(Open& open);
  // Makes the descriptor of open's file (when it has one) open, as the most recently used.
  Status use(Open& open);
  void forget(Open& open);
  void make_room();

  Options options_;
  MessageLedger* ledger_;
  std::map<std::string, Open> open_;  // map nodes stay put: recent_ points at them
  Recent recent_;                     // files with an open descriptor, most recently used first
  bool in_doubt_ = false;
};

// The bytes written for a message of `folder`: a whole file, or one entry of a gathering file.
using EntryRenderer = std::function<std::string(const std::string& folder, const MessageFacts&)>;

// An entry in pieces: `storage` may hold texts the pieces view.
using PieceRenderer = std::function<std::vector<std::string_view>(
    const std::string& folder, const MessageFacts&, std::string& storage)>;

// An entry of a message handed over as a file (FormatWriter::write_file): its size in bytes and
// how it is appended, a part at a time (`write` may read `message`: it runs before write_file
// returns).
struct FileEntry {
  uint64_t size = 0;
  GatheredFiles::EntryWrite write;
};
using FileEntryRenderer = std::function<Result<FileEntry>(
    const std::string& folder, const MessageFacts& head, const PendingFile& message)>;

// A writer whose every message becomes one entry of its folder's gathering file (or of the one
// combined file).
std::unique_ptr<FormatWriter> make_gathering_writer(WriterSettings settings,
                                                    GatheredFiles::Options options,
                                                    EntryRenderer entry);
// The same with entries in pieces, for a writer that reads only `parts` of a message. With
// `file_entry`, a large message is handed over as a file and its entry written from there.
std::unique_ptr<FormatWriter> make_gathering_writer(WriterSettings settings,
                                                    GatheredFiles::Options options,
                                                    PieceRenderer entry, MessageParts parts,
                                                    FileEntryRenderer file_entry = {});

// An entry written straight into its gathering file in as many appends as it likes, so that a
// long one is never held whole (a failure leaves the file as it was before the entry).
using EntryWriter =
    std::function<Status(const std::string& folder, const MessageFacts&, PendingFile& file)>;
// A writer whose every message becomes one entry written by `entry`, reading only `parts` of a
// message. The size of such an entry is not known before it is written: its files never split.
std::unique_ptr<FormatWriter> make_streamed_gathering_writer(WriterSettings settings,
                                                             GatheredFiles::Options options,
                                                             EntryWriter entry,
                                                             MessageParts parts);

// A writer that puts every message into a file of its own in its folder, named by the naming
// convention, with `ext`, holding what `render` makes of it, and reads only `parts` of a message.
// With the settings' ledger, files are flushed and named in the background (FileCommits) and each
// message is deferred until its file has its final name.
std::unique_ptr<FormatWriter> make_per_message_writer(
    WriterSettings settings, std::string ext, EntryRenderer render,
    MessageParts parts = MessageParts::Everything);
// The same with the file's content in pieces, written one after the other.
std::unique_ptr<FormatWriter> make_per_message_writer(
    WriterSettings settings, std::string ext, PieceRenderer render,
    MessageParts parts = MessageParts::Everything);

}  // namespace qo::converter
