// Whole IMAP responses read off a stream: a line, plus any literals and the lines after them, held
// in one buffer that grows as bytes arrive.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imap_service/imap_parser.h"
#include "imap_service/imap_stream.h"
#include "records/result.h"

namespace qo::imap {

// The error text of a response that cannot be read: "Bye Response: unable to parse server
// response ({why})".
std::string unparsable(std::string_view why);

class ResponseReader {
 public:
  // Judges a response by its first line (the line before its first literal): false drops it.
  using Wanted = std::function<bool(std::string_view first_line)>;

  explicit ResponseReader(const Limits& limits);

  // The next whole response on `stream`, valid until the next call; nullopt when `wanted` turned
  // it down, its literal bytes thrown away as they streamed in (a response without a literal is
  // read whole and kept). Errors: the stream's own text, "Connection Lost" when the stream ends,
  // unparsable(the framer's why) for a response beyond the limits or not framed, and
  // unparsable("not enough memory").
  //
  // Memory: inside a literal the buffer doubles as bytes arrive, never past what the literal still
  // needs (an announced size is only a claim), so a large message is held in a buffer of its own
  // size; a line that goes on grows it by steps that double, so a long line costs a few
  // reallocations, not one per chunk. A buffer grown large for one response shrinks back.
  Result<std::optional<std::string_view>> read_one(ImapStream& stream, const Wanted& wanted);

 private:
  struct FreeBuffer {
    void operator()(char* p) const { std::free(p); }
  };

  bool resize(size_t n);
  void compact();
  Status fill(ImapStream& stream, size_t need);
  Status discard(ImapStream& stream, size_t need);

  ResponseFramer framer_;
  // malloc'd so it can grow with realloc: a large block then grows in place, without a second copy.
  std::unique_ptr<char, FreeBuffer> buf_;
  size_t cap_ = 0;
  size_t beg_ = 0, end_ = 0;  // what was read past the last response handed out
  size_t line_step_;          // how much the buffer grows next while a line goes on
};

}  // namespace qo::imap
