// png: each message as one picture of fixed width (message_sheet.h) named by the naming
// convention; a message taller than one picture may be is parted into <name>_1.png, <name>_2.png,
// ... with the parts ending between lines.
#include <fmt/format.h>

#include "format_writer.h"
#include "message_files.h"
#include "message_sheet.h"

namespace qo::converter {
namespace {

constexpr int kPictureWidth = 800;
constexpr int kMargin = 32;
constexpr int kMaxPictureHeight = 8000;

cairo_status_t append_bytes(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The stretch from `top` to `bottom` of `sheet` as PNG bytes, on white with margins.
Result<std::string> picture(const MessageSheet& sheet, double top, double bottom) {
  int height = static_cast<int>(bottom - top + 0.999) + 2 * kMargin;
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPictureWidth, height));
  cairo_t* cr = cairo_create(surface.get());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_translate(cr, kMargin, kMargin);
  sheet.draw_part(cr, top, bottom);
  cairo_destroy(cr);
  std::string bytes;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), append_bytes, &bytes);
  if (status != CAIRO_STATUS_SUCCESS)
    return err(fmt::format("Cannot draw the picture: {}", cairo_status_to_string(status)));
  return bytes;
}

// One picture of `message`, or one per part when it is taller than a picture may be.
Status write_pictures(const std::string&, const MessageFacts& message, MessageFiles& files) {
  MessageSheet sheet(message, kPictureWidth - 2 * kMargin);
  double top = 0;
  for (double end : sheet.page_ends(kMaxPictureHeight - 2 * kMargin)) {
    auto bytes = picture(sheet, top, end);
    if (!bytes) return std::move(bytes).take_error();
    if (auto s = files.add([&bytes](PendingFile& file) { return file.append(*bytes); }); !s)
      return s;
    top = end;
  }
  return {};
}

}  // namespace

std::unique_ptr<FormatWriter> make_png_writer(WriterSettings settings) {
  return make_message_files_writer(std::move(settings), ".png", write_pictures);
}

}  // namespace qo::converter
