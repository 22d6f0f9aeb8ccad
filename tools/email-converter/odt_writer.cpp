// odt and ott: OpenDocument text, one document per message named by the naming convention, or
// with "combineIntoSingleFile" one <folderName>.odt (.ott) in which every message starts a new
// page. ott is the same document as a template.
#include "format_writer.h"
#include "message_files.h"
#include "odf_text.h"
#include "zip_writer.h"

namespace qo::converter {
namespace {

// Writes `text` as a whole package into `file`.
Status write_package(PendingFile& file, bool template_, std::string_view title, OdfText& text) {
  ZipWriter zip(file);
  // The media type comes first and uncompressed, so a reader can tell the type from the bytes.
  if (auto s = zip.add("mimetype", odf_mimetype(template_), false); !s) return s;
  if (auto s = zip.add("content.xml", odf_content(text.body())); !s) return s;
  if (auto s = zip.add("styles.xml", odf_styles()); !s) return s;
  if (auto s = zip.add("meta.xml", odf_meta(title)); !s) return s;
  for (const auto& p : text.pictures())
    if (auto s = zip.add(p.path, p.bytes, false); !s) return s;
  if (auto s = zip.add("META-INF/manifest.xml", odf_manifest(template_, text.pictures())); !s)
    return s;
  return zip.finish();
}

std::string extension(bool template_) { return template_ ? ".ott" : ".odt"; }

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
    return held_.settle(settings_, write_new_file(settings_.root.path(), settings_.collection_name,
                                                  extension(template_), [this](PendingFile& file) {
                                                    return write_package(file, template_,
                                                                         settings_.collection_name,
                                                                         text_);
                                                  }));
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
  auto body = [template_](const std::string&, const MessageFacts& message, MessageFiles& files) {
    OdfText text;
    text.add(message);
    return files.add(
        [&](PendingFile& file) { return write_package(file, template_, message.subject, text); });
  };
  return make_message_files_writer(std::move(settings), extension(template_), std::move(body));
}

}  // namespace qo::converter
