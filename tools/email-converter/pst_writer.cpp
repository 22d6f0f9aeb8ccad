// PST: one file "<folderName>.pst" holding the export's folders below a top folder named
// <folderName> in "Top of Personal Folders"; with "splitPstMbox" a new file "<folderName> (2).pst",
// ... starts before a message would take the current one past "splitSizeBytes" (a message larger
// than that gets a file of its own). Each file is written under a temporary name and named when
// complete.
#include <map>

#include "format_writer.h"
#include "pst_message.h"
#include "pst_store.h"

namespace qo::converter {
namespace {

class PstWriter final : public FormatWriter {
 public:
  explicit PstWriter(WriterSettings settings) : s_(std::move(settings)) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto stored = pst_message_of(message);
    auto file = file_for(pst::MessageStore::message_estimate(stored->object));
    if (!file) return std::move(file).take_error();
    pst::Nid nid = folder_nid(**file, folder);
    // Blocks of a message that failed stay unreferenced: the file stays whole without it.
    if (auto s = (*file)->store.add_message(nid, stored->object); !s) return s;
    ++(*file)->messages;
    held_.hold(s_);
    return {};
  }

  Status finish() override { return close(); }
  // The bodies are read from the message while they are stored.
  MessageParts reads() const override { return MessageParts::Listing; }

 private:
  struct OpenFile {
    OpenFile(PendingFile f, std::string_view name) : file(std::move(f)), store(file, name) {}
    PendingFile file;
    pst::MessageStore store;
    pst::Nid top = 0;
    std::map<std::string, pst::Nid> folders;  // folder path -> its node
    uint64_t messages = 0;
  };

  // The open file, or a new one when the message would take the open one past the split size.
  Result<OpenFile*> file_for(uint64_t estimate) {
    if (open_ && s_.split && s_.split_size > 0 && open_->messages > 0 &&
        open_->store.projected_size() + estimate > s_.split_size)
      if (auto s = close(); !s) return std::move(s).take_error();
    if (open_) return open_.get();
    auto file = PendingFile::create(s_.root.path());
    if (!file) return std::move(file).take_error();
    open_ = std::make_unique<OpenFile>(std::move(*file), s_.collection_name);
    open_->top = open_->store.add_folder(open_->store.ipm_subtree(), s_.collection_name);
    return open_.get();
  }

  pst::Nid folder_nid(OpenFile& f, const std::string& folder) {
    pst::Nid parent = f.top;
    std::string path;
    for (const auto& part : folder_parts(folder)) {
      path += "/" + part;
      auto [at, added] = f.folders.try_emplace(path, 0);
      if (added) at->second = f.store.add_folder(parent, part);
      parent = at->second;
    }
    return parent;
  }

  // Completes the open file; its messages are written once it has its final name, else lost.
  Status close() {
    if (!open_) return {};
    std::unique_ptr<OpenFile> f = std::move(open_);
    if (auto s = f->store.finish(); !s)
      return held_.settle(s_, Result<bool>(std::move(s).take_error()));
    return held_.settle(s_, f->file.commit(s_.collection_name, ".pst"));
  }

  WriterSettings s_;
  std::unique_ptr<OpenFile> open_;
  HeldMessages held_;  // the messages of the open file
};

}  // namespace

std::unique_ptr<FormatWriter> make_pst_writer(WriterSettings settings) {
  return std::make_unique<PstWriter>(std::move(settings));
}

}  // namespace qo::converter
