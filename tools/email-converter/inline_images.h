// The pictures a message carries for its HTML body ("cid:" references), and pictures decoded for
// drawing. Nothing here loads anything from outside the message.
#pragma once

#include <cairo.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "message_facts.h"

namespace qo::converter {

// The transfer-decoded bytes of every "image/..." part with a Content-ID, by that id without its
// angle brackets. The first part wins when an id comes twice.
std::map<std::string, std::string> inline_images(const MessageFacts& message);

// The id a "cid:" URL names (percent-escapes decoded); none for any other URL.
std::optional<std::string> cid_of(std::string_view url);

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Pictures larger than this many pixels are scaled down while they are decoded.
inline constexpr int kMaxPicturePixels = 4096 * 4096;

// `bytes` decoded (PNG, JPEG, GIF and the other formats the image loader knows) into an image
// surface; none when they are no picture.
Surface decode_picture(std::string_view bytes);

}  // namespace qo::converter
