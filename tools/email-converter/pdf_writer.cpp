// pdf: A4 pages with the message laid out as it reads (message_sheet.h), text kept as text. One
// file per message (created, says its metadata, when the message was dated), or with
// "combineIntoSingleFile" one <folderName>.pdf in which every message starts on a new page and has
// an entry in the document outline.
#include <cairo-pdf.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "format_writer.h"
#include "message_files.h"
#include "message_sheet.h"
#include "text_layout.h"

namespace qo::converter {
namespace {

constexpr double kPageWidth = 595.276;  // A4 in points
constexpr double kPageHeight = 841.89;
constexpr double kScale = 0.75;  // points per CSS pixel
constexpr double kMargin = 48;   // points
constexpr double kSheetWidth = (kPageWidth - 2 * kMargin) / kScale;
constexpr double kSheetHeight = (kPageHeight - 2 * kMargin) / kScale;

// A PDF being written into a pending file. Its creation date is `created` when given (else the
// time it is written).
class PdfFile {
 public:
  PdfFile(PendingFile& file, const std::string& title, const std::string& author,
          std::optional<std::time_t> created = std::nullopt)
      : file_(file) {
    surface_ = cairo_pdf_surface_create_for_stream(&PdfFile::write, this, kPageWidth, kPageHeight);
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE,
                                   without_noncharacters(title).c_str());
    if (!author.empty())
      cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_AUTHOR,
                                     without_noncharacters(author).c_str());
    cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "Quorvane Ostrevan");
    if (std::tm tm{}; created && gmtime_r(&*created, &tm))
      cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATE_DATE,
                                     fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm).c_str());
    cr_ = cairo_create(surface_);
  }
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;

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
      std::string title =
          message.subject.empty() ? "(no subject)" : without_noncharacters(message.subject);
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

  // Writes the end of the PDF.
  Status finish() {
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_finish(surface_);
    return state();
  }

 private:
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
    // A drawing the context refused leaves the surface as it was but draws nothing more.
    cairo_status_t status = cairo_surface_status(surface_);
    if (status == CAIRO_STATUS_SUCCESS && cr_) status = cairo_status(cr_);
    if (status != CAIRO_STATUS_SUCCESS)
      return err(fmt::format("Cannot write the PDF: {}", cairo_status_to_string(status)));
    return {};
  }

  PendingFile& file_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::optional<Status> error_;
  int pages_ = 0;
};

// Every message of the run in one PDF, written as the messages come, each from a new page with
// an outline entry.
class PdfGathered : public GatheredDocument {
 public:
  PdfGathered(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  Status add(const MessageFacts& message) override {
    if (!pdf_) {
      auto file = PendingFile::create(dir_);
      if (!file) return std::move(file).take_error();
      file_ = std::make_unique<PendingFile>(std::move(*file));
      pdf_ = std::make_unique<PdfFile>(*file_, name_, "");
    }
    return pdf_->add(message, true);
  }

  Status complete(bool keep_earlier_copy) override {
    if (!pdf_) return {};
    Status finished = pdf_->finish();
    pdf_.reset();
    std::unique_ptr<PendingFile> file = std::move(file_);
    if (!finished) return finished;
    auto committed = file->commit(name_, ".pdf", keep_earlier_copy);
    return committed ? Status() : std::move(committed).take_error();
  }

 private:
  fs::path dir_;
  std::string name_;
  std::unique_ptr<PendingFile> file_;  // what pdf_ writes into
  std::unique_ptr<PdfFile> pdf_;
};

}  // namespace

std::unique_ptr<FormatWriter> make_pdf_writer(WriterSettings settings) {
  return make_document_writer(
      std::move(settings), ".pdf",
      [](const fs::path& dir, const std::string& name) {
        return std::make_unique<PdfGathered>(dir, name);
      },
      // A message's own PDF is dated by the message, so writing it again gives the same bytes
      // (a run that finds it written by an earlier one keeps that file).
      [](const MessageFacts& message, PendingFile& file) {
        PdfFile pdf(file, message.subject, message.from, message.date);
        if (auto s = pdf.add(message, false); !s) return s;
        return pdf.finish();
      });
}

}  // namespace qo::converter
