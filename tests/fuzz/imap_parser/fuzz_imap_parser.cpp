// Fuzz target for the IMAP response grammar: framing in chunks, the generic parser and every
// typed reader. Any crash, sanitizer report, endless loop or unbounded allocation is a bug.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap_service/imap_parser.h"
#include "imap_service/imap_responses.h"
#include "records/base64.h"
#include "records/utf8.h"

using namespace qo;
using namespace qo::imap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the read size, so literals and line ends fall across reads.
  size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Limits limits;
  limits.max_literal = 1 << 20;
  limits.max_line_text = 1 << 20;
  limits.max_depth = 32;
  limits.max_args = 1 << 16;

  size_t start = 0;
  while (start < input.size()) {
    ResponseFramer framer(limits);
    size_t have = std::min(chunk, input.size() - start);
    bool done = false;
    for (;;) {
      auto step = framer.next(input.substr(start, have));
      if (step.need == ResponseFramer::Need::Done) {
        done = true;
        break;
      }
      if (step.need == ResponseFramer::Need::Error) break;
      if (start + have == input.size()) break;
      size_t want = step.need == ResponseFramer::Need::Bytes ? std::max(step.bytes, chunk) : chunk;
      have = std::min(input.size() - start, have + want);
    }
    if (!done) break;
    std::string_view response = input.substr(start, framer.size());
    start += framer.size();

    (void)parse_args(response, limits);
    auto line = classify(response);
    if (!line) continue;
    (void)read_status_text(line->rest);
    (void)read_capabilities(line->rest);
    (void)read_list(line->rest, limits);
    (void)read_status(line->rest, limits);
    auto fetch = read_fetch(line->number.value_or(0), line->rest, limits);
    if (fetch) {
      ImapFetched owned = ImapFetched::from(*fetch);
      (void)owned.message();
      (void)fetch->section("HEADER");
    }
    std::vector<uint32_t> uids;
    (void)read_search(line->rest, uids);
    if (line->kind == ResponseLine::Kind::Continuation) {
      (void)utf8::is_valid(response);
      (void)base64::decode(line->rest);
    }
  }
  return 0;
}
