// A trial parse in another process. The HTML parser (gumbo) ends the whole process on some tag
// soups (one of its internal assertions fails), so text from outside is parsed first by a probe
// process, and only by the caller once the probe got through it.
#pragma once

#include <gumbo.h>

#include <chrono>
#include <string_view>

namespace qo {

// How long a trial parse may take before its probe is killed and the text refused.
inline constexpr std::chrono::seconds kHtmlProbeTime{60};
// A probe left unused this long ends; the next trial starts another.
inline constexpr std::chrono::seconds kHtmlProbeIdleTime{10};

// Whether the HTML parser gets through `html` parsed with `options` (its tab_stop,
// stop_on_first_error and max_errors; no fragment, the default allocator) without ending its
// process. The trial runs in a probe: a child forked from this process when first needed, that
// does nothing but parse the texts it is handed and answer (its output goes nowhere, it leaves no
// core dump, it holds no descriptor of this process's). One probe serves the whole process, one
// trial at a time. A probe that ends, fails or outlasts kHtmlProbeTime is killed and reaped, and
// the trial made again with a new one when the old one had served before; false when a new probe
// fails too, and when none could be started.
bool html_parse_survives(std::string_view html, const GumboOptions& options);

}  // namespace qo
