// The charset an HTML document declares for itself in its <meta> tags.
#pragma once

#include <string>

namespace qo::converter {

// `html`, whose bytes are UTF-8, with every charset its <meta> tags declare (`charset="..."` and
// `content="text/html; charset=..."`, in any case) made "utf-8", so that a reader who takes the
// document's word decodes what it holds. Nothing else changes.
std::string html_declaring_utf8(std::string html);

}  // namespace qo::converter
