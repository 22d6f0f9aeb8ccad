// The pages built into the program (a GResource under /ui), looked up by their URL path.
#pragma once

#include <optional>
#include <string>

namespace qo {

struct EmbeddedPage {
  std::string bytes;
  std::string mime_type;
};

// The MIME type of a page file by its extension ("application/octet-stream" when unknown).
std::string page_mime_type(const std::string& path);

// The page at `path` ("/index.html"; "/" means "/index.html"; %XX escapes decoded first).
// "/app-settings.js" is made anew from page_settings(). None when there is no such page or the path
// tries to leave the page root.
std::optional<EmbeddedPage> find_page(const std::string& path);

}  // namespace qo
