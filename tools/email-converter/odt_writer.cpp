// odt and ott: OpenDocument text, one document per message named by the naming convention, or
// with "combineIntoSingleFile" one <folderName>.odt (.ott) in which every message starts a new
// page. ott is the same document as a template.
#include "format_writer.h"
#include "odf_text.h"
#include "zip_writer.h"

namespace qo::converter {
namespace {

// Writes `text` as a whole package into a new file in `dir` named `base` + `ext`.
Status write_package(const fs::path& dir, std::string_view base, bool template_,
                     std::string_view title, OdfText& text) {
  auto file = PendingFile::create(dir);
  if (!file) return std::move(file).take_error();
  ZipWriter zip(*file);
  // The media type comes first and uncompressed, so a reader can tell the type from the bytes.
  if (auto s = zip.add("mimetype", odf_mimetype(template_), false); !s) return s;
  if (auto s = zip.add("content.xml", odf_content(text.body())); !s) return s;
  if (auto s = zip.add("styles.xml", odf_styles()); !s) return s;
  if (auto s = zip.add("meta.xml", odf_meta(title)); !s) return s;
  for (const auto& p : text.pictures())
    if (auto s = zip.add(p.path, p.bytes, false); !s) return s;
  if (auto s = zip.add("META-INF/manifest.xml", odf_manifest(template_, text.pictures())); !s)
    return s;
  if (auto s = zip.finish(); !s) return s;
  auto committed = file->commit(base, template_ ? ".ott" : ".odt");
  if (!committed) return std::move(committed).take_error();
  return {};
}

class OdtPerMessage : public FormatWriter {
 public:
  OdtPerMessage(WriterSettings settings, bool template_)
      : settings_(std::move(settings)), template_(template_) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto dir = settings_.root.folder(folder_parts(folder));
    if (!dir) return std::move(dir).take_error();
    OdfText text;
    text.add(message);
    return write_package(*dir, message_base_name(settings_.naming, name_facts(message)), template_,
                         message.subject, text);
  }

  Status finish() override { return {}; }

 private:
  WriterSettings settings_;
  bool template_;
};

// Gathers every message into one document written when the export ends.
class OdtCombined : public FormatWriter {
 public:
  OdtCombined(WriterSettings settings, bool template_)
      : settings_(std::move(settings)), template_(template_) {}

  Status write(const std::string&, const MessageFacts& message) override {
    text_.add(message);
    held_.hold(settings_);
    return {};
  }

  Status finish() override {
    if (text_.empty()) return {};
    return held_.settle(settings_, write_package(settings_.root.path(), settings_.collection_name,
                                                 template_, settings_.collection_name, text_));
  }

 private:
  WriterSettings settings_;
  bool template_;
  OdfText text_;
  HeldMessages held_;
};

}  // namespace

std::unique_ptr<FormatWriter> make_odt_writer(WriterSettings settings, bool template_) {
  if (settings.combine) return std::make_unique<OdtCombined>(std::move(settings), template_);
  return std::make_unique<OdtPerMessage>(std::move(settings), template_);
}

}  // namespace qo::converter
