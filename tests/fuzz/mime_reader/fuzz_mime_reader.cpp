// Fuzz target for the MIME reader as the browsing commands use it: the header block of a message
// list row, and the whole message of the details and attachment commands (structure, header
// decoding, parameters, transfer and charset decoding, the body walk, the search by name). Any
// crash, sanitizer report, endless loop or unbounded allocation is a bug.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/mime_message.h"
#include "mime/mime_walk.h"

using namespace qo;

namespace {

void read_part(const MimePart& part, int depth) {
  (void)part_text(part);
  (void)first_header_value(part.headers, "content-description");
  if (depth < 8)
    for (const auto& sub : part.subparts) read_part(sub, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto headers = parse_header_block(input)) {
    for (const char* name : {"from", "subject", "date"}) (void)first_header_value(*headers, name);
  }

  auto message = parse_mime_message(std::string(input));
  if (!message) return 0;
  for (const char* name : {"from", "subject", "date"})
    (void)first_header_value(message->root().headers, name);
  read_part(message->root(), 0);
  EmailContent content = email_content_of(*message);
  for (const auto& attachment : content.attachments)
    (void)find_attachment_part(message->root(), attachment.filename);
  (void)find_attachment_part(message->root(), "unnamed_attachment");
  return 0;
}
