#include "message_files.h"

#include <fmt/format.h>

namespace qo::converter {

Status MessageFiles::add(const FileBody& body) {
  auto file = PendingFile::create(dir_);
  if (!file) return std::move(file).take_error();
  if (auto s = body(*file); !s) return s;
  files_.push_back(std::move(*file));
  return {};
}

Status MessageFiles::commit(std::string_view base, std::string_view ext) {
  for (size_t i = 0; i < files_.size(); ++i) {
    std::string name = files_.size() == 1 ? std::string(base) : fmt::format("{}_{}", base, i + 1);
    if (auto committed = files_[i].commit(name, ext); !committed)
      return std::move(committed).take_error();
  }
  files_.clear();
  return {};
}

namespace {

class MessageFilesWriter : public FormatWriter {
 public:
  MessageFilesWriter(WriterSettings settings, std::string ext, MessageBody body)
      : settings_(std::move(settings)), ext_(std::move(ext)), body_(std::move(body)) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto dir = settings_.root.folder(folder_parts(folder));
    if (!dir) return std::move(dir).take_error();
    MessageFiles files(std::move(*dir));
    if (auto s = body_(message, files); !s) return s;
    return files.commit(message_base_name(settings_.naming, name_facts(message)), ext_);
  }

  Status finish() override { return {}; }

 private:
  WriterSettings settings_;
  std::string ext_;
  MessageBody body_;
};

}  // namespace

std::unique_ptr<FormatWriter> make_message_files_writer(WriterSettings settings, std::string ext,
                                                        MessageBody body) {
  return std::make_unique<MessageFilesWriter>(std::move(settings), std::move(ext), std::move(body));
}

}  // namespace qo::converter
