#include "imap_service/imap_response_reader.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace qo::imap {
namespace {

constexpr size_t kReadChunk = 8192;
constexpr size_t kShrinkAbove = size_t{16} << 20;
constexpr size_t kMaxLineStep = size_t{64} << 20;

}  // namespace

std::string unparsable(std::string_view why) {
  return "Bye Response: unable to parse server response (" + std::string(why) + ")";
}

ResponseReader::ResponseReader(const Limits& limits) : framer_(limits), line_step_(kReadChunk) {}

Result<std::optional<std::string_view>> ResponseReader::read_one(ImapStream& stream,
                                                                 const Wanted& wanted) {
  compact();
  framer_.reset();
  line_step_ = kReadChunk;
  bool judged = false, dropping = false;
  for (;;) {
    auto step = framer_.next(std::string_view(buf_.get(), end_));
    Status s;
    switch (step.need) {
      case ResponseFramer::Need::Done:
        beg_ = framer_.size();
        if (dropping) return std::optional<std::string_view>();
        return std::optional(std::string_view(buf_.get(), framer_.size()));
      case ResponseFramer::Need::Error:
        return err(unparsable(framer_.error()));
      case ResponseFramer::Need::Line:
        s = fill(stream, 0);
        break;
      case ResponseFramer::Need::Bytes:
        if (!judged) {
          judged = true;
          const char* lf = static_cast<const char*>(std::memchr(buf_.get(), '\n', end_));
          dropping = lf && !wanted(std::string_view(buf_.get(), lf - buf_.get() + 1));
        }
        s = dropping ? discard(stream, step.bytes) : fill(stream, step.bytes);
        break;
    }
    if (!s) return std::move(s).take_error();
  }
}

bool ResponseReader::resize(size_t n) {
  char* fresh = static_cast<char*>(std::realloc(buf_.get(), n));
  if (!fresh) return false;
  (void)buf_.release();
  buf_.reset(fresh);
  cap_ = n;
  return true;
}

// Moves what is left after the last response to the front; a buffer grown large for one big
// response shrinks back.
void ResponseReader::compact() {
  if (beg_ == 0) return;
  size_t left = end_ - beg_;
  if (left) std::memmove(buf_.get(), buf_.get() + beg_, left);
  end_ = left;
  beg_ = 0;
  if (cap_ > kShrinkAbove && left < kReadChunk * 8) (void)resize(kReadChunk * 8);
}

// Reads more of the response into the buffer; `need` is how many more bytes a literal still needs
// (0 while a line is read). Inside a literal the last step ends exactly where the literal does; the
// short line after a large literal adds one chunk.
Status ResponseReader::fill(ImapStream& stream, size_t need) {
  if (need > 0) line_step_ = kReadChunk;
  if (cap_ - end_ < kReadChunk) {
    size_t target = need > 0 ? std::min(end_ + std::max(need, kReadChunk),
                                        std::max(cap_ * 2, end_ + kReadChunk))
                             : end_ + line_step_;
    if (need == 0) line_step_ = std::min(line_step_ * 2, kMaxLineStep);
    if (!resize(target)) return err(unparsable("not enough memory"));
  }
  // A line is read a chunk at a time, so little of what follows it (a literal that may be
  // dropped) comes in with it.
  size_t room = std::min(cap_ - end_, std::max(need, kReadChunk));
  auto n = stream.read_some(std::span<char>(buf_.get() + end_, room));
  if (!n) return std::move(n).take_error();
  if (*n == 0) return err("Connection Lost");
  end_ += *n;
  return {};
}

// Reads and throws away up to `need` bytes of a literal nobody will read.
Status ResponseReader::discard(ImapStream& stream, size_t need) {
  char scratch[kReadChunk];
  auto n = stream.read_some(std::span<char>(scratch, std::min(need, sizeof scratch)));
  if (!n) return std::move(n).take_error();
  if (*n == 0) return err("Connection Lost");
  framer_.skip(*n);
  return {};
}

}  // namespace qo::imap
