// Fuzz target for the reader of what CSS refers to (a message's style sheets and style attributes):
// any crash, sanitizer report, endless loop or unbounded allocation is a bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "css_references.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qo::converter::css_refers_outside(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
