// A trial parse in a throwaway process. The HTML parser (gumbo) ends the whole process on some tag
// soups (one of its internal assertions fails), so text from outside is parsed first in a forked
// child, and only by the caller once the child got through it.
#pragma once

#include <gumbo.h>

#include <chrono>
#include <string_view>

namespace qo {

// How long a trial parse may take before its child is killed and the text refused.
inline constexpr std::chrono::seconds kHtmlProbeTime{60};

// Whether the HTML parser gets through `html` parsed with `options`: a forked child parses it and
// exits 0, doing nothing else (its output goes nowhere, it leaves no core dump); it is always
// reaped before this returns. False when the child ended any other way (a failed assertion of the
// parser, a crash, killed after kHtmlProbeTime) and when no child could be started.
bool html_parse_survives(std::string_view html, const GumboOptions& options);

}  // namespace qo
