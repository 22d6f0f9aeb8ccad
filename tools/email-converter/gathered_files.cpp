#include "gathered_files.h"

#include <fmt/format.h>

#include "file_commits.h"

namespace qo::converter {

Result<Placement> gathering_place(const WriterSettings& settings, const std::string& folder) {
  if (settings.combine) return Placement{settings.root.path(), settings.collection_name};
  std::vector<std::string> parts = folder_parts(folder);
  std::string base = parts.back();
  parts.pop_back();
  auto dir = settings.root.folder(parts);
  if (!dir) return std::move(dir).take_error();
  return Placement{std::move(*dir), std::move(base)};
}

std::string gathering_key(const WriterSettings& settings, const std::string& folder) {
  return settings.combine ? std::string() : folder;
}

Status GatheredFiles::begin_file(Open& open) {
  auto file = PendingFile::create(open.place.dir);
  if (!file) return std::move(file).take_error();
  if (auto s = file->append(options_.prologue); !s) return s;  // the file goes with `file`
  open.file = std::move(*file);
  open.entries = 0;
  ++open.part;
  return {};
}

Status GatheredFiles::commit_file(Open& open) {
  if (!open.file) return {};
  PendingFile file = std::move(*open.file);
  open.file.reset();
  std::vector<uint64_t> held = std::exchange(open.held, {});
  Status done = file.append(options_.epilogue);
  if (done) {
    std::string base =
        options_.split_size ? fmt::format("{}_{:03}", open.place.base, open.part) : open.place.base;
    if (auto committed = file.commit(base, options_.ext); !committed)
      done = std::move(committed).take_error();
  }
  if (ledger_ && done) ledger_->written(held);
  if (ledger_ && !done) ledger_->lost(held, done.error());
  return done;
}

Status GatheredFiles::add(const std::string& key, const Placement& place, std::string_view entry) {
  return add(key, place, std::span<const std::string_view>(&entry, 1));
}

Status GatheredFiles::add(const std::string& key, const Placement& place,
                          std::span<const std::string_view> entry) {
  uint64_t entry_size = 0;
  for (std::string_view piece : entry) entry_size += piece.size();
  return add(key, place, entry_size, [entry](PendingFile& file) { return file.append(entry); });
}

Status GatheredFiles::add(const std::string& key, const Placement& place, uint64_t entry_size,
                          const EntryWrite& write) {
  auto [it, fresh] = open_.try_emplace(key);
  Open& open = it->second;
  if (fresh) open.place = place;
  if (open.file && open.entries > 0 && options_.split_size > 0 &&
      open.file->size() + options_.separator.size() + entry_size + options_.epilogue.size() >
          options_.split_size) {
    if (auto s = commit_file(open); !s) return s;
  }
  if (!open.file)
    if (auto s = begin_file(open); !s) return s;
  const uint64_t before = open.file->size();
  Status written = open.entries > 0 ? open.file->append(options_.separator) : Status();
  if (written) written = write(*open.file);
  if (!written) {
    (void)open.file->cut_back(before);  // a file it fails to cut back is spoilt: never committed
    return written;
  }
  ++open.entries;
  if (ledger_) open.held.push_back(ledger_->hold());
  return {};
}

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

// What both writers below hold: the settings and what they read of a message.
class SettledWriter : public FormatWriter {
 public:
  MessageParts reads() const override { return parts_; }

 protected:
  SettledWriter(WriterSettings settings, MessageParts parts)
      : settings_(std::move(settings)), parts_(parts) {}
  WriterSettings settings_;

 private:
  MessageParts parts_;
};

class GatheringWriter : public SettledWriter {
 public:
  GatheringWriter(WriterSettings settings, GatheredFiles::Options options, PieceRenderer entry,
                  MessageParts parts, FileEntryRenderer file_entry)
      : SettledWriter(std::move(settings), parts),
        files_(std::move(options), settings_.ledger),
        entry_(std::move(entry)),
        file_entry_(std::move(file_entry)) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto place = gathering_place(settings_, folder);
    if (!place) return std::move(place).take_error();
    std::string storage;
    std::vector<std::string_view> pieces = entry_(folder, message, storage);
    return files_.add(gathering_key(settings_, folder), *place, pieces);
  }

  std::optional<fs::path> file_folder() const override {
    if (!file_entry_) return std::nullopt;
    return settings_.root.path();
  }

  Status write_file(const std::string& folder, const MessageFacts& head,
                    PendingFile file) override {
    if (!file_entry_) return FormatWriter::write_file(folder, head, std::move(file));
    auto place = gathering_place(settings_, folder);
    if (!place) return std::move(place).take_error();
    auto entry = file_entry_(folder, head, file);
    if (!entry) return std::move(entry).take_error();
    return files_.add(gathering_key(settings_, folder), *place, entry->size, entry->write);
  }

  Status finish() override { return files_.finish(); }

 private:
  GatheredFiles files_;
  PieceRenderer entry_;
  FileEntryRenderer file_entry_;
};

class PerMessageWriter : public SettledWriter {
 public:
  PerMessageWriter(WriterSettings settings, std::string ext, EntryRenderer render,
                   MessageParts parts)
      : SettledWriter(std::move(settings), parts),
        ext_(std::move(ext)),
        render_(std::move(render)) {
    if (settings_.ledger) commits_ = std::make_unique<FileCommits>();
  }

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto dir = settings_.root.folder(folder_parts(folder));
    if (!dir) return std::move(dir).take_error();
    auto file = PendingFile::create(*dir);
    if (!file) return std::move(file).take_error();
    Status written = render_ ? file->append(render_(folder, message)) : file->append(message.raw);
    if (!written) return written;
    return complete(folder, message, std::move(*file));
  }

  std::optional<fs::path> file_folder() const override {
    if (render_) return std::nullopt;
    return settings_.root.path();
  }

  Status write_file(const std::string& folder, const MessageFacts& head,
                    PendingFile file) override {
    auto dir = settings_.root.folder(folder_parts(folder));
    if (!dir) return std::move(dir).take_error();
    if (Status moved = file.move_to(*dir); !moved) return moved;
    return complete(folder, head, std::move(file));
  }

  Status finish() override {
    if (commits_) commits_->drain();
    return {};
  }

 private:
  // Flushes the file and gives it its final name: here, or in the background with a ledger.
  Status complete(const std::string& folder, const MessageFacts& message, PendingFile file) {
    std::string base = message_base_name(settings_.naming, name_facts(message));
    if (!commits_) {
      auto committed = file.commit(base, ext_);
      return committed ? Status() : std::move(committed).take_error();
    }
    MessageLedger* ledger = settings_.ledger;
    const uint64_t seq = ledger->defer();
    commits_->commit(
        std::move(file), std::move(base), ext_, [ledger, seq, folder](Result<fs::path> committed) {
          if (committed) return ledger->completed(seq, {});
          ledger->completed(seq, err(not_written_text(seq, folder, committed.error())));
        });
    return {};
  }

  std::string ext_;
  EntryRenderer render_;
  std::unique_ptr<FileCommits> commits_;  // with a ledger only; drained when the writer goes
};

}  // namespace

std::unique_ptr<FormatWriter> make_per_message_writer(WriterSettings settings, std::string ext,
                                                      EntryRenderer render, MessageParts parts) {
  return std::make_unique<PerMessageWriter>(std::move(settings), std::move(ext), std::move(render),
                                            parts);
}

std::unique_ptr<FormatWriter> make_gathering_writer(WriterSettings settings,
                                                    GatheredFiles::Options options,
                                                    PieceRenderer entry, MessageParts parts,
                                                    FileEntryRenderer file_entry) {
  return std::make_unique<GatheringWriter>(std::move(settings), std::move(options),
                                           std::move(entry), parts, std::move(file_entry));
}

std::unique_ptr<FormatWriter> make_gathering_writer(WriterSettings settings,
                                                    GatheredFiles::Options options,
                                                    EntryRenderer entry) {
  auto whole = [entry = std::move(entry)](const std::string& folder, const MessageFacts& message,
                                          std::string& storage) {
    storage = entry(folder, message);
    return std::vector<std::string_view>{storage};
  };
  return make_gathering_writer(std::move(settings), std::move(options), std::move(whole),
                               MessageParts::Everything);
}

}  // namespace qo::converter
