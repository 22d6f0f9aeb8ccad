/*
 * Places and fills files that gather many messages, and builds the writers on top of them.
 * GatheredFiles keeps one Open record per key. add() writes an entry into that record's
 * PendingFile, committing it and starting a numbered one when a size limit would be passed, and
 * finish() commits whatever is left. recent_ lists records with an open descriptor, most recently
 * used first. make_room closes from its tail, and use() reopens a closed file before it is written
 * again. GatheringWriter turns FormatWriter calls into add(), from an entry in pieces, from a
 * message handed over as a file, or streamed into the file.
 */
#include "gathered_files.h"

#include <fmt/format.h>

#include "message_files.h"

namespace qo::converter {

// Folder "A/B" gives parts {A, B}, the base "B" and the directory root.folder({A}). parts.back()
// needs folder_parts to yield at least one part.
Result<Placement> gathering_place(const WriterSettings& settings, const std::string& folder) {
  if (settings.combine) return Placement{settings.root.path(), settings.collection_name};
  std::vector<std::string> parts = folder_parts(folder);
  std::string base = parts.back();
  parts.pop_back();
  auto dir = settings.root.folder(parts);
  if (!dir) return std::move(dir).take_error();
  return Placement{std::move(*dir), std::move(base)};
}

// Combined output keys every folder to "", so all messages share one Open record and one file.
std::string gathering_key(const WriterSettings& settings, const std::string& folder) {
  return settings.combine ? std::string() : folder;
}

// Evicts the least recently used until one slot is free, clearing each record's iterator so use()
// knows to reopen it.
void GatheredFiles::make_room() {
  while (recent_.size() >= kOpenDescriptors) {
    Open* oldest = recent_.back();
    recent_.pop_back();
    oldest->recent.reset();
    oldest->file->close_for_now();
  }
}

// Drops the record from recent_ without closing its file; exchange clears `recent` so the erased
// iterator is never used again.
void GatheredFiles::forget(Open& open) {
  if (open.recent) recent_.erase(*std::exchange(open.recent, std::nullopt));
}

// splice moves a listed node to the front and keeps the stored iterator valid. A failed reopen
// leaves the record out of recent_.
Status GatheredFiles::use(Open& open) {
  if (open.recent) {
    recent_.splice(recent_.begin(), recent_, *open.recent);
    return {};
  }
  make_room();
  if (open.file)
    if (auto s = open.file->reopen(); !s) return s;
  open.recent = recent_.insert(recent_.begin(), &open);
  return {};
}

// Room is made before create because the new file takes a descriptor at once. part goes up only on
// success: the first file is part 1 (B_001), and a failed prologue leaves no file and the same
// number for the next try.
Status GatheredFiles::begin_file(Open& open) {
  make_room();
  auto file = PendingFile::create(open.place.dir);
  if (!file) return std::move(file).take_error();
  if (auto s = file->append(options_.prologue); !s) return s;  // the file goes with `file`
  open.file = std::move(*file);
  open.entries = 0;
  ++open.part;
  return use(open);
}

// The file is moved out of the record before committing, so whatever the outcome the next add
// begins a new file. use() gives it a descriptor for the epilogue; forget() then drops it from
// recent_. With splitting, part 2 of base B is named B_002. Held ledger numbers are settled as
// written or lost, and in_doubt is reset.
Status GatheredFiles::commit_file(Open& open) {
  if (!open.file) return {};
  Status done = use(open);
  forget(open);
  PendingFile file = std::move(*open.file);
  open.file.reset();
  std::vector<uint64_t> held = std::exchange(open.held, {});
  const bool in_doubt = std::exchange(open.in_doubt, false);
  if (done) done = file.append(options_.epilogue);
  if (done) {
    std::string base =
        options_.split_size ? fmt::format("{}_{:03}", open.place.base, open.part) : open.place.base;
    if (auto committed = file.commit(base, options_.ext, in_doubt); !committed)
      done = std::move(committed).take_error();
  }
  if (ledger_ && done) ledger_->written(held);
  if (ledger_ && !done) ledger_->lost(held, done.error());
  return done;
}

Status GatheredFiles::add(const std::string& key, const Placement& place, std::string_view entry) {
  return add(key, place, std::span<const std::string_view>(&entry, 1));
}

// entry_size sums every piece so the split check sees the whole entry. The span captured by the
// lambda views the caller's pieces, which live until add returns.
Status GatheredFiles::add(const std::string& key, const Placement& place,
                          std::span<const std::string_view> entry) {
  uint64_t entry_size = 0;
  for (std::string_view piece : entry) entry_size += piece.size();
  return add(key, place, entry_size, [entry](PendingFile& file) { return file.append(entry); });
}

// Split check example: split_size 1000, a 1-byte separator, a 10-byte epilogue and a file at 900
// bytes. A 100-byte entry gives 900+1+100+10 = 1011 > 1000, so the file is committed and part+1
// begun. entries > 0 lets an oversized first entry fill a file alone.
Status GatheredFiles::add(const std::string& key, const Placement& place, uint64_t entry_size,
                          const EntryWrite& write) {
  // try_emplace keeps the first placement seen for a key; a later different place for the same key
  // is ignored.
  auto [it, fresh] = open_.try_emplace(key);
  Open& open = it->second;
  if (fresh) open.place = place;
  // A closed file gets its descriptor back before it is measured and written.
  if (open.file)
    if (auto s = use(open); !s) return s;
  if (open.file && open.entries > 0 && options_.split_size > 0 &&
      open.file->size() + options_.separator.size() + entry_size + options_.epilogue.size() >
          options_.split_size) {
    if (auto s = commit_file(open); !s) return s;
  }
  if (!open.file)
    if (auto s = begin_file(open); !s) return s;
  // `before` marks where the entry starts, so a failed separator or write is undone by cut_back.
  const uint64_t before = open.file->size();
  Status written = open.entries > 0 ? open.file->append(options_.separator) : Status();
  if (written) written = write(*open.file);
  if (!written) {
    (void)open.file->cut_back(before);  // a file it fails to cut back is spoilt: never committed
    return written;
  }
  ++open.entries;
  // in_doubt stays with the file until it is committed; a ledger number is taken only once the
  // entry is fully written.
  open.in_doubt = open.in_doubt || in_doubt_;
  if (ledger_) open.held.push_back(ledger_->hold());
  return {};
}

// Commits in key order; a failure does not stop the others and only the first error is kept.
Status GatheredFiles::finish() {
  Status first;
  for (auto& [key, open] : open_) {
    Status s = commit_file(open);
    if (!s && first) first = std::move(s);
  }
  open_.clear();
  return first;
}

namespace {

// One constructor sets entry_ (and perhaps file_entry_), the other streamed_; write() checks
// streamed_ first. Each path copies the writer's in-doubt flag into files_ just before add.
class GatheringWriter : public FormatWriter {
 public:
  GatheringWriter(WriterSettings settings, GatheredFiles::Options options, PieceRenderer entry,
                  MessageParts parts, FileEntryRenderer file_entry)
      : settings_(std::move(settings)),
        parts_(parts),
        files_(std::move(options), settings_.ledger),
        entry_(std::move(entry)),
        file_entry_(std::move(file_entry)) {}

  MessageParts reads() const override { return parts_; }

  // entry_ and file_entry_ stay empty, so file_folder() gives none and write_file refuses files.
  GatheringWriter(WriterSettings settings, GatheredFiles::Options options, EntryWriter entry,
                  MessageParts parts)
      : settings_(std::move(settings)),
        parts_(parts),
        files_(std::move(options), settings_.ledger),
        streamed_(std::move(entry)) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto place = gathering_place(settings_, folder);
    if (!place) return std::move(place).take_error();
    if (streamed_) return write_streamed(folder, message, *place);
    std::string storage;
    // storage must outlive the pieces viewing it; both live until add returns.
    std::vector<std::string_view> pieces = entry_(folder, message, storage);
    files_.set_in_doubt(in_doubt());
    return files_.add(gathering_key(settings_, folder), *place, pieces);
  }

  // Handed-over files are made in the output root, not in their folder's directory.
  std::optional<fs::path> file_folder() const override {
    if (!file_entry_) return std::nullopt;
    return settings_.root.path();
  }

  Status write_file(const std::string& folder, const MessageFacts& head,
                    PendingFile file) override {
    if (!file_entry_) return FormatWriter::write_file(folder, head, std::move(file));
    auto place = gathering_place(settings_, folder);
    if (!place) return std::move(place).take_error();
    // `file` stays alive until add has run entry->write, which reads from it.
    auto entry = file_entry_(folder, head, file);
    if (!entry) return std::move(entry).take_error();
    files_.set_in_doubt(in_doubt());
    return files_.add(gathering_key(settings_, folder), *place, entry->size, entry->write);
  }

  Status finish() override { return files_.finish(); }

 private:
  Status write_streamed(const std::string& folder, const MessageFacts& message,
                        const Placement& place) {
    files_.set_in_doubt(in_doubt());
    // Size 0 because a streamed entry's size is unknown before writing; the by-reference lambda is
    // valid since add calls it before returning.
    return files_.add(gathering_key(settings_, folder), place, 0,
                      [&](PendingFile& file) { return streamed_(folder, message, file); });
  }

  // settings_ is declared before files_, so files_ is built with settings_.ledger after settings_
  // is filled.
  WriterSettings settings_;
  MessageParts parts_;
  GatheredFiles files_;
  PieceRenderer entry_;
  FileEntryRenderer file_entry_;
  EntryWriter streamed_;
};

}  // namespace

std::unique_ptr<FormatWriter> make_per_message_writer(WriterSettings settings, std::string ext,
                                                      EntryRenderer render, MessageParts parts) {
  // Each message becomes one file in MessageFiles holding render's string, appended whole.
  auto body = [render = std::move(render)](const std::string& folder, const MessageFacts& message,
                                           MessageFiles& files) {
    return files.add([&](PendingFile& file) { return file.append(render(folder, message)); });
  };
  return make_message_files_writer(std::move(settings), std::move(ext), std::move(body), parts);
}

std::unique_ptr<FormatWriter> make_per_message_writer(WriterSettings settings, std::string ext,
                                                      PieceRenderer render, MessageParts parts) {
  auto body = [render = std::move(render)](const std::string& folder, const MessageFacts& message,
                                           MessageFiles& files) {
    // storage lives inside the lambda, so the pieces stay valid through append.
    return files.add([&](PendingFile& file) {
      std::string storage;
      return file.append(render(folder, message, storage));
    });
  };
  return make_message_files_writer(std::move(settings), std::move(ext), std::move(body), parts);
}

std::unique_ptr<FormatWriter> make_gathering_writer(WriterSettings settings,
                                                    GatheredFiles::Options options,
                                                    PieceRenderer entry, MessageParts parts,
                                                    FileEntryRenderer file_entry) {
  return std::make_unique<GatheringWriter>(std::move(settings), std::move(options),
                                           std::move(entry), parts, std::move(file_entry));
}

std::unique_ptr<FormatWriter> make_streamed_gathering_writer(WriterSettings settings,
                                                             GatheredFiles::Options options,
                                                             EntryWriter entry,
                                                             MessageParts parts) {
  return std::make_unique<GatheringWriter>(std::move(settings), std::move(options),
                                           std::move(entry), parts);
}

std::unique_ptr<FormatWriter> make_gathering_writer(WriterSettings settings,
                                                    GatheredFiles::Options options,
                                                    EntryRenderer entry) {
  // Adapts a whole-text renderer to the piece form: storage holds the text and the single piece
  // views it.
  auto whole = [entry = std::move(entry)](const std::string& folder, const MessageFacts& message,
                                          std::string& storage) {
    storage = entry(folder, message);
    return std::vector<std::string_view>{storage};
  };
  return make_gathering_writer(std::move(settings), std::move(options), std::move(whole),
                               MessageParts::Everything);
}

}  // namespace qo::converter
