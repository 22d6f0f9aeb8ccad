/*
 * Collects the files of one message under temporary names and gives them their final names, and
 * builds the writers that use this. MessageFilesWriter makes the message's output folder, fills a
 * MessageFiles through the format's body (or its file body for a message handed over as a file),
 * then commits the files at once, or hands them to FileCommits when the settings have a ledger. In
 * that case, a shared DeferredOutcome counts the files still to be committed and tells the ledger
 * once, after the last one. GatheredDocumentWriter instead adds every message to one document,
 * holds the messages, and settles them with the document's outcome at finish.
 */
#include "message_files.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "file_commits.h"

namespace qo::converter {

// A file whose body fails is not kept among the message's files; the error goes back and the files
// added before stay as they are.
Status MessageFiles::add(const FileBody& body) {
  auto file = PendingFile::create(dir_);
  if (!file) return std::move(file).take_error();
  if (auto s = body(*file); !s) return s;
  files_.push_back(std::move(*file));
  return {};
}

std::vector<std::pair<std::string, PendingFile>> MessageFiles::take_named(std::string_view base) {
  std::vector<std::pair<std::string, PendingFile>> named;
  for (size_t i = 0; i < files_.size(); ++i) {
    // One file takes `base` itself; three files take base_1, base_2 and base_3, in the order they
    // were added.
    std::string name = files_.size() == 1 ? std::string(base) : fmt::format("{}_{}", base, i + 1);
    named.emplace_back(std::move(name), std::move(files_[i]));
  }
  // The entries were moved from, so clearing leaves the object empty; a second call returns no
  // files.
  files_.clear();
  return named;
}

Status MessageFiles::commit(std::string_view base, std::string_view ext, bool keep_earlier_copy) {
  // Stops at the first failure: the files before it keep their final names, and those after it are
  // not committed.
  for (auto& [name, file] : take_named(base))
    if (auto committed = file.commit(name, ext, keep_earlier_copy); !committed)
      return std::move(committed).take_error();
  return {};
}

namespace {

// What the files of one message committed in the background came to: told to the ledger when the
// last of them is done.
class DeferredOutcome {
 public:
  DeferredOutcome(MessageLedger* ledger, uint64_t seq, std::string folder, size_t files)
      : ledger_(ledger), seq_(seq), folder_(std::move(folder)), left_(files) {}

  // Runs once per file from the background commits, possibly at the same time, so the lock guards
  // the count and the first error. For three files where the second fails, the count goes 2, 1, 0,
  // and the second file's error is reported. The ledger is told after the lock is released.
  void done(const Result<fs::path>& committed) {
    std::unique_lock lock(mu_);
    if (!committed && !error_) error_ = committed.error();
    if (--left_ > 0) return;
    lock.unlock();
    if (!error_) return ledger_->completed(seq_, {});
    ledger_->completed(seq_, err(not_written_text(seq_, folder_, *error_)));
  }

 private:
  MessageLedger* ledger_;
  uint64_t seq_;
  std::string folder_;
  std::mutex mu_;
  size_t left_;
  std::optional<std::string> error_;  // the first failure
};

class MessageFilesWriter : public FormatWriter {
 public:
  MessageFilesWriter(WriterSettings settings, std::string ext, MessageBody body, MessageParts parts,
                     MessageFileBody file_body)
      : settings_(std::move(settings)),
        ext_(std::move(ext)),
        body_(std::move(body)),
        parts_(parts),
        file_body_(std::move(file_body)) {
    // Without a ledger there is no background committing, and complete commits on the caller's
    // thread.
    if (settings_.ledger) commits_ = std::make_unique<FileCommits>();
  }

  MessageParts reads() const override { return parts_; }

  Status write(const std::string& folder, const MessageFacts& message) override {
    return write_files(folder, message,
                       [&](MessageFiles& files) { return body_(folder, message, files); });
  }

  std::optional<fs::path> file_folder() const override {
    // Only a writer with a file body takes a message handed over as a file.
    if (!file_body_) return std::nullopt;
    return settings_.root.path();
  }

  Status write_file(const std::string& folder, const MessageFacts& head,
                    PendingFile file) override {
    // Without a file body, the base writer's handling applies.
    if (!file_body_) return FormatWriter::write_file(folder, head, std::move(file));
    return write_files(folder, head, [&](MessageFiles& files) {
      return file_body_(head, std::move(file), files);
    });
  }

  Status finish() override {
    // Failures of the background commits reach the ledger through DeferredOutcome, so finish
    // itself answers success.
    if (commits_) commits_->drain();
    return {};
  }

 private:
  // Makes the message's files with `fill` in the output folder of `folder`, then completes them.
  Status write_files(const std::string& folder, const MessageFacts& message,
                     const std::function<Status(MessageFiles&)>& fill) {
    auto dir = settings_.root.folder(folder_parts(folder));
    if (!dir) return std::move(dir).take_error();
    MessageFiles files(std::move(*dir));
    if (auto s = fill(files); !s) return s;
    return complete(folder, message, files);
  }

  // Flushes the files and gives them their final names: here, or in the background with a ledger.
  Status complete(const std::string& folder, const MessageFacts& message, MessageFiles& files) {
    std::string base = message_base_name(settings_.naming, name_facts(message));
    // With no files, a DeferredOutcome would never be told of a commit and would never report, so
    // an empty set is committed directly.
    if (!commits_ || files.empty()) return files.commit(base, ext_, in_doubt());
    auto named = files.take_named(base);
    // The message is deferred before any commit starts, and every callback shares this one
    // outcome, which lives until the last callback is gone.
    auto outcome = std::make_shared<DeferredOutcome>(settings_.ledger, settings_.ledger->defer(),
                                                     folder, named.size());
    for (auto& [name, file] : named)
      commits_->commit(
          std::move(file), std::move(name), ext_,
          [outcome](Result<fs::path> committed) { outcome->done(committed); }, in_doubt());
    return {};
  }

  WriterSettings settings_;
  std::string ext_;
  MessageBody body_;
  MessageParts parts_;
  MessageFileBody file_body_;
  std::unique_ptr<FileCommits> commits_;  // with a ledger only; drained when the writer goes
};

class GatheredDocumentWriter : public FormatWriter {
 public:
  GatheredDocumentWriter(WriterSettings settings, std::unique_ptr<GatheredDocument> document)
      : settings_(std::move(settings)), document_(std::move(document)) {}

  Status write(const std::string&, const MessageFacts& message) override {
    if (auto s = document_->add(message); !s) return s;
    held_.hold(settings_);
    // Once any message in doubt was added, the whole document is completed keeping an identical
    // earlier copy.
    holds_in_doubt_ = holds_in_doubt_ || in_doubt();
    return {};
  }

  // The held messages are settled by the outcome of writing the document.
  Status finish() override { return held_.settle(settings_, document_->complete(holds_in_doubt_)); }

 private:
  WriterSettings settings_;
  std::unique_ptr<GatheredDocument> document_;
  HeldMessages held_;
  bool holds_in_doubt_ = false;  // whether the document holds a message in doubt
};

}  // namespace

std::unique_ptr<FormatWriter> make_message_files_writer(WriterSettings settings, std::string ext,
                                                        MessageBody body, MessageParts parts,
                                                        MessageFileBody file_body) {
  return std::make_unique<MessageFilesWriter>(std::move(settings), std::move(ext), std::move(body),
                                              parts, std::move(file_body));
}

std::unique_ptr<FormatWriter> make_document_writer(WriterSettings settings, std::string ext,
                                                   const GatheredDocumentMaker& gathered,
                                                   MessageDocument one, MessageParts one_reads) {
  if (settings.combine) {
    // The one document is made here, once for the run, before any message is written.
    auto document = gathered(settings.root.path(), settings.collection_name);
    return std::make_unique<GatheredDocumentWriter>(std::move(settings), std::move(document));
  }
  // Every message gets one file of its own, which `one` writes.
  auto body = [one = std::move(one)](const std::string&, const MessageFacts& message,
                                     MessageFiles& files) {
    return files.add([&](PendingFile& file) { return one(message, file); });
  };
  return make_message_files_writer(std::move(settings), std::move(ext), std::move(body), one_reads);
}

}  // namespace qo::converter
