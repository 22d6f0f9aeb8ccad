// Fuzz target for the HTML reader (parse bound, element roles, the walk without recursion) through
// the notes' plain text renderer: any crash, sanitizer report, endless loop or unbounded
// allocation is a bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud_items/note_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qo::note_html_to_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
