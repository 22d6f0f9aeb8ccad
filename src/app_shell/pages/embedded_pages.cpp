/*
 * Serves the program's built-in web pages. find_page first turns the URL path into a page path and
 * rejects any path that could leave the page root. It then answers "/app-settings.js" from the
 * page settings. Any other page is read from the compiled-in GResource under "/ui" and labelled by
 * page_mime_type. The resource pointer is fetched through a function-local static, so the
 * generated getter runs only once.
 */
#include "app_shell/pages/embedded_pages.h"

#include <gio/gio.h>

#include <map>

#include "app_shell/pages/page_settings.h"
#include "records/percent_escapes.h"

extern "C" GResource* qo_ui_get_resource(void);

namespace qo {

// The type comes only from the text after the last dot, and only when that dot lies after the last
// slash. So "/img/a.b/logo" is octet-stream. The lookup is case-sensitive, so "/app.JS" is
// octet-stream too.
std::string page_mime_type(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},    {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},   {".csv", "text/csv"},
      {".webp", "image/webp"},       {".gif", "image/gif"}};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "application/octet-stream";
  auto it = types.find(path.substr(dot));
  return it == types.end() ? "application/octet-stream" : it->second;
}

namespace {

// The generated getter registers the resource lazily and is not safe to call from several threads
// at once; a function-local static makes the first call happen exactly once.
GResource* ui_resource() {
  static GResource* const resource = qo_ui_get_resource();
  return resource;
}

}  // namespace

std::optional<EmbeddedPage> find_page(const std::string& path) {
  // An empty path and "/" map straight to the index page. Every other path is percent-decoded
  // before the checks below, so an escaped ".." such as "%2e%2e" is caught as "..".
  std::string p = path.empty() || path == "/" ? "/index.html" : percent_decoded(path);
  // The checks run on the decoded text: it must start with '/' and may hold no "..", no "//" and
  // no NUL byte.
  if (p.front() != '/' || p.find("..") != std::string::npos || p.find("//") != std::string::npos ||
      p.find('\0') != std::string::npos)
    return std::nullopt;
  // This is matched before the resource lookup, so the module is rebuilt from the current settings
  // at every request.
  if (p == "/app-settings.js")
    return EmbeddedPage{page_settings_module(page_settings()), "text/javascript"};
  // The page path is looked up under "/ui". The error out-parameter is not used, so a missing
  // entry just comes back as nullptr and becomes no page.
  GBytes* data = g_resource_lookup_data(ui_resource(), ("/ui" + p).c_str(),
                                        G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (data == nullptr) return std::nullopt;
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  // The bytes are copied into the std::string before `data` is released on the next line.
  EmbeddedPage page{std::string(bytes, size), page_mime_type(p)};
  g_bytes_unref(data);
  return page;
}

}  // namespace qo
