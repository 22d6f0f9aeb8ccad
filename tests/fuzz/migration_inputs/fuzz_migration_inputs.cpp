// Fuzz target for what the migration reads from servers and users: BODYSTRUCTURE texts (the
// attachment test), header blocks (the Message-ID scan) and filter dates. Any crash, sanitizer
// report or endless loop is a bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "source_reading/duplicate_key.h"
#include "source_reading/has_attachments.h"
#include "source_reading/search_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qo::has_attachments(input);
  (void)qo::find_message_id(input);
  (void)qo::parse_filter_date(input);
  return 0;
}
