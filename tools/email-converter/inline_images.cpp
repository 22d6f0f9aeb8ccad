/*
 * Collects the pictures a message carries and decodes picture bytes into cairo surfaces.
 * inline_images walks the MIME tree and keeps each image leaf's transfer-decoded bytes under its
 * bare Content-ID. cid_of turns a "cid:" URL into a key of that map. decode_picture feeds bytes to
 * a gdk-pixbuf loader, whose "size-prepared" handler scales oversized pictures down, and then
 * copies the pixels into a premultiplied ARGB32 surface.
 */
#include "inline_images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

#include "mime/mime_message.h"
#include "records/ascii.h"

namespace qo::converter {
namespace {

std::string header_value(const MimePart& part, std::string_view name) {
  return first_header_value(part.headers, name).value_or(std::string());
}

std::string content_id(const MimePart& part) {
  std::string id = header_value(part, "Content-ID");
  size_t begin = id.find_first_not_of(" \t<");
  size_t end = id.find_last_not_of(" \t>");
  // Example: "<a@b>" gives begin 1 and end 3, so the result is "a@b". "<>" gives end < begin, and
  // an empty header gives npos; both return empty, which collect skips.
  if (begin == std::string::npos || end < begin) return {};
  return id.substr(begin, end - begin + 1);
}

void collect(const MimePart& part, std::map<std::string, std::string>& out) {
  // Subparts are visited first and in order, and an id already stored is never replaced, so the
  // earliest image in the tree keeps a duplicated id.
  for (const auto& sub : part.subparts) collect(sub, out);
  if (!part.subparts.empty() || !part.media_type.starts_with("image/")) return;
  std::string id = content_id(part);
  if (id.empty() || out.contains(id)) return;
  // A part whose transfer decoding fails is skipped, which leaves its id free for a later part.
  if (auto bytes = transfer_decode(part)) out.emplace(std::move(id), std::move(*bytes));
}

// `text` with its percent-escapes decoded; as it stands when they do not decode.
std::string percent_decoded(std::string_view text) {
  std::string raw(text);
  gchar* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
  if (!decoded) return raw;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

// Keeps a picture within kMaxPicturePixels while it is read.
void bound_size(GdkPixbufLoader* loader, int width, int height, gpointer) {
  double pixels = static_cast<double>(width) * height;
  if (pixels <= kMaxPicturePixels) return;
  // Example: 8192×8192 is 4 times the limit, so scale = sqrt(1/4) = 0.5 and the picture is decoded
  // at 4096×4096. std::max keeps a very thin side at least one pixel.
  double scale = std::sqrt(kMaxPicturePixels / pixels);
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(width * scale)),
                             std::max(1, static_cast<int>(height * scale)));
}

// The pixbuf's pixels as a premultiplied ARGB32 surface.
Surface surface_of(GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Only 8-bit samples with at least 3 channels (4 with alpha) are read; any other layout gives no
  // surface.
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < (alpha ? 4 : 3)) return nullptr;
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // Direct pixel writes are bracketed by flush and mark_dirty, as cairo requires for image data
  // changed outside its drawing calls.
  cairo_surface_flush(surface.get());
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(surface.get());
  int dst_stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    const guchar* in = src + static_cast<size_t>(y) * src_stride;
    auto* out = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dst_stride);
    for (int x = 0; x < width; ++x, in += channels) {
      uint32_t a = alpha ? in[3] : 255;
      // Premultiplied with integer division. Example: red 200 at alpha 128 becomes 200*128/255 =
      // 100.
      uint32_t r = in[0] * a / 255, g = in[1] * a / 255, b = in[2] * a / 255;
      out[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

}  // namespace

std::map<std::string, std::string> inline_images(const MessageFacts& message) {
  std::map<std::string, std::string> out;
  if (message.mime) collect(message.mime->root(), out);
  return out;
}

std::optional<std::string> cid_of(std::string_view url) {
  size_t begin = url.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return std::nullopt;
  url.remove_prefix(begin);
  // The scheme is matched in any case after leading blanks, so " CID:a%40b" yields "a@b".
  if (!ascii::istarts_with(url, "cid:")) return std::nullopt;
  return percent_decoded(url.substr(4));
}

Surface decode_picture(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(bound_size), nullptr);
  bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                      bytes.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  Surface surface;
  // A surface is made only when both write and close succeed. The loader is unreferenced on every
  // path.
  if (read && closed)
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) surface = surface_of(pixbuf);
  g_object_unref(loader);
  return surface;
}

}  // namespace qo::converter
