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
  if (auto s = zip.add_deflated(
          "content.xml", [&text](const ZipWriter::Put& put) { return text.write_content(put); });
      !s)
    return s;
  if (auto s = zip.add("styles.xml", odf_styles()); !s) return s;
  if (auto s = zip.add("meta.xml", odf_meta(title)); !s) return s;
  for (const auto& p : text.pictures())
    if (auto s = zip.add(p.path, p.bytes, false); !s) return s;
  if (auto s = zip.add("META-INF/manifest.xml", odf_manifest(template_, text.pictures())); !s)
    return s;
  return zip.finish();
}

std::string extension(bool template_) { return template_ ? ".ott" : ".odt"; }

// Every message of the run in one document.
class OdtGathered : public GatheredDocument {
 public:
  OdtGathered(fs::path dir, std::string name, bool template_)
      : dir_(std::move(dir)), name_(std::move(name)), template_(template_) {}

  Status add(const MessageFacts& message) override {
    text_.add(message);
    return {};
  }

  Status complete(bool keep_earlier_copy) override {
    if (text_.empty()) return {};
    auto written = write_new_file(
        dir_, name_, extension(template_),
        [this](PendingFile& file) { return write_package(file, template_, name_, text_); },
        keep_earlier_copy);
    return written ? Status() : std::move(written).take_error();
  }

 private:
  fs::path dir_;
  std::string name_;
  bool template_;
  OdfText text_;
};

}  // namespace

std::unique_ptr<FormatWriter> make_odt_writer(WriterSettings settings, bool template_) {
  return make_document_writer(
      std::move(settings), extension(template_),
      [template_](const fs::path& dir, const std::string& name) {
        return std::make_unique<OdtGathered>(dir, name, template_);
      },
      [template_](const MessageFacts& message, PendingFile& file) {
        OdfText text;
        text.add(message);
        return write_package(file, template_, message.subject, text);
      },
      MessageParts::TextInPart);
}

}  // namespace qo::converter
