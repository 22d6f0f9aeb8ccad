// pdf: A4 pages with the message laid out as it reads (message_sheet.h), text kept as text. One
// file per message, or with "combineIntoSingleFile" one <folderName>.pdf in which every message
// starts on a new page and has an entry in the document outline.
#include <cairo-pdf.h>
#include <fmt/format.h>

#include <optional>

#include "format_writer.h"
#include "message_sheet.h"

namespace qo::converter {
namespace {

constexpr double kPageWidth = 595.276;  // A4 in points
constexpr double kPageHeight = 841.89;
constexpr double kScale = 0.75;  // points per CSS pixel
constexpr double kMargin = 48;   // points
constexpr double kSheetWidth = (kPageWidth - 2 * kMargin) / kScale;
constexpr double kSheetHeight = (kPageHeight - 2 * kMargin) / kScale;

// A PDF being written into a pending file.
class PdfFile {
 public:
  static Result<std::unique_ptr<PdfFile>> create(const fs::path& dir, const std::string& title,
                                                 const std::string& author) {
    auto pending = PendingFile::create(dir);
    if (!pending) return std::move(pending).take_error();
    std::unique_ptr<PdfFile> pdf(new PdfFile(std::move(*pending)));
    pdf->surface_ =
        cairo_pdf_surface_create_for_stream(&PdfFile::write, pdf.get(), kPageWidth, kPageHeight);
    cairo_pdf_surface_set_metadata(pdf->surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
    if (!author.empty())
      cairo_pdf_surface_set_metadata(pdf->surface_, CAIRO_PDF_METADATA_AUTHOR, author.c_str());
    cairo_pdf_surface_set_metadata(pdf->surface_, CAIRO_PDF_METADATA_CREATOR, "Quorvane Ostrevan");
    pdf->cr_ = cairo_create(pdf->surface_);
    return pdf;
  }

  ~PdfFile() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
  }

  // Draws `message` from a new page on; with `outline` it gets an outline entry titled by its
  // subject.
  Status add(const MessageFacts& message, bool outline) {
    MessageSheet sheet(message, kSheetWidth);
    if (outline) {
      std::string link = fmt::format("page={}", pages_ + 1);
      std::string title = message.subject.empty() ? "(no subject)" : message.subject;
      cairo_pdf_surface_add_outline(surface_, CAIRO_PDF_OUTLINE_ROOT, title.c_str(), link.c_str(),
                                    static_cast<cairo_pdf_outline_flags_t>(0));
    }
    double top = 0;
    for (double end : sheet.page_ends(kSheetHeight)) {
      cairo_save(cr_);
      cairo_translate(cr_, kMargin, kMargin);
      cairo_scale(cr_, kScale, kScale);
      sheet.draw_part(cr_, top, end);
      cairo_restore(cr_);
      cairo_show_page(cr_);
      ++pages_;
      top = end;
    }
    return state();
  }

  // Completes the PDF and gives it its name.
  Result<fs::path> commit(std::string_view base) {
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    if (auto s = state(); !s) return std::move(s).take_error();
    return file_.commit(base, ".pdf");
  }

 private:
  explicit PdfFile(PendingFile file) : file_(std::move(file)) {}

  static cairo_status_t write(void* self, const unsigned char* data, unsigned int length) {
    auto* pdf = static_cast<PdfFile*>(self);
    if (pdf->error_) return CAIRO_STATUS_WRITE_ERROR;
    auto s = pdf->file_.append({reinterpret_cast<const char*>(data), length});
    if (s) return CAIRO_STATUS_SUCCESS;
    pdf->error_ = std::move(s);
    return CAIRO_STATUS_WRITE_ERROR;
  }

  Status state() {
    if (error_) return std::move(*error_);
    cairo_status_t status = cairo_surface_status(surface_);
    if (status != CAIRO_STATUS_SUCCESS)
      return err(fmt::format("Cannot write the PDF: {}", cairo_status_to_string(status)));
    return {};
  }

  PendingFile file_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::optional<Status> error_;
  int pages_ = 0;
};

class PdfPerMessage : public FormatWriter {
 public:
  explicit PdfPerMessage(WriterSettings settings) : settings_(std::move(settings)) {}

  Status write(const std::string& folder, const MessageFacts& message) override {
    auto dir = settings_.root.folder(folder_parts(folder));
    if (!dir) return std::move(dir).take_error();
    auto pdf = PdfFile::create(*dir, message.subject, message.from);
    if (!pdf) return std::move(pdf).take_error();
    if (auto s = (*pdf)->add(message, false); !s) return s;
    auto done = (*pdf)->commit(message_base_name(settings_.naming, name_facts(message)));
    if (!done) return std::move(done).take_error();
    return {};
  }

  Status finish() override { return {}; }

 private:
  WriterSettings settings_;
};

class PdfCombined : public FormatWriter {
 public:
  explicit PdfCombined(WriterSettings settings) : settings_(std::move(settings)) {}

  Status write(const std::string&, const MessageFacts& message) override {
    if (!pdf_) {
      auto pdf = PdfFile::create(settings_.root.path(), settings_.collection_name, "");
      if (!pdf) return std::move(pdf).take_error();
      pdf_ = std::move(*pdf);
    }
    if (auto s = pdf_->add(message, true); !s) return s;
    held_.hold(settings_);
    return {};
  }

  Status finish() override {
    if (!pdf_) return {};
    auto done = pdf_->commit(settings_.collection_name);
    pdf_.reset();
    return held_.settle(settings_, std::move(done));
  }

 private:
  WriterSettings settings_;
  std::unique_ptr<PdfFile> pdf_;
  HeldMessages held_;
};

}  // namespace

std::unique_ptr<FormatWriter> make_pdf_writer(WriterSettings settings) {
  if (settings.combine) return std::make_unique<PdfCombined>(std::move(settings));
  return std::make_unique<PdfPerMessage>(std::move(settings));
}

}  // namespace qo::converter
