/*
 * Builds mboxrd entries: a from line with the sender and an asctime-style UTC date, the message
 * with each ">*From " line start given one more ">", an LF when it is missing, and an empty line.
 * A message held whole is quoted into views of its bytes without copying them. A message in a file
 * is quoted a part at a time by MboxrdQuoter, which carries the line-start state across parts.
 * mboxrd_file_entry quotes the file twice: once to count the entry's size, then again inside the
 * write callback.
 */
#include "mbox_format.h"

#include <fmt/format.h>

#include <functional>
#include <memory>

namespace qo::converter {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool usable_address(std::string_view address) {
  if (address.empty()) return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string asctime_utc(std::time_t when) {
  std::tm tm{};
  // If gmtime_r cannot convert the moment, the epoch's text is used.
  if (!gmtime_r(&when, &tm)) return "Thu Jan  1 00:00:00 1970";
  // {:2} pads the day with a space as asctime does, so 5 becomes " 5".
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// True when the line starting at `pos` is ">*From ".
bool needs_quote(std::string_view s, size_t pos) {
  while (pos < s.size() && s[pos] == '>') ++pos;
  // substr clamps at the end, so a line shorter than "From " never matches.
  return s.substr(pos, 5) == "From ";
}

// Appends the pieces of `message` in mboxrd quoting to `out`.
void quoted_pieces(std::string_view message, std::vector<std::string_view>& out) {
  size_t from = 0;  // start of the bytes not yet handed out
  size_t pos = 0;
  while (pos < message.size()) {
    // A line that needs quoting splits the output: the bytes before it go out as a view, then a
    // static ">", and `from` stays at the line's start. For "a\nFrom x\n" the pieces are "a\n",
    // ">", "From x\n".
    if (needs_quote(message, pos)) {
      if (pos > from) out.push_back(message.substr(from, pos - from));
      out.push_back(">");
      from = pos;
    }
    size_t nl = message.find('\n', pos);
    // Only line starts are tested; a last line without an LF ends the loop.
    pos = nl == std::string_view::npos ? message.size() : nl + 1;
  }
  if (pos > from) out.push_back(message.substr(from, pos - from));
}

std::string joined(const std::vector<std::string_view>& pieces, size_t reserve) {
  std::string out;
  out.reserve(reserve);
  for (std::string_view p : pieces) out += p;
  return out;
}

}  // namespace

std::string from_line(const MessageFacts& message, std::time_t fallback) {
  const std::string& address = message.sender_address;
  std::string sender = usable_address(address) ? address : "MAILER-DAEMON";
  return fmt::format("From {} {}\n", sender, asctime_utc(message.date.value_or(fallback)));
}

std::string mboxrd_quote(std::string_view message) {
  std::vector<std::string_view> pieces;
  quoted_pieces(message, pieces);
  return joined(pieces, message.size() + 64);
}

void MboxrdQuoter::feed(std::string_view part, std::string& out) {
  constexpr std::string_view kFrom = "From ";
  size_t i = 0;
  while (i < part.size()) {
    // Mid-line, everything up to and including the next LF goes out in one append. Without an LF,
    // the line carries on into the next part.
    if (!line_start_) {
      const size_t nl = part.find('\n', i);
      const size_t end = nl == std::string_view::npos ? part.size() : nl + 1;
      out.append(part.substr(i, end - i));
      line_start_ = nl != std::string_view::npos;
      i = end;
      continue;
    }
    const char c = part[i++];
    // A ">" seen before any letter of "From " belongs to the run and goes straight out; held_ only
    // gathers a candidate "From ". So ">>From " writes ">>", holds "From ", and ends as ">>>From
    // ".
    if (held_.empty() && c == '>') {
      out += c;
      continue;
    }
    held_ += c;
    // While held_ is a proper prefix of "From ", the decision waits, into the next part if need
    // be.
    if (held_.size() < kFrom.size() && kFrom.starts_with(held_)) continue;
    // The ">" joins the run in front of "From ": the same bytes as one put at the line's start.
    if (held_ == kFrom) out += '>';
    out += held_;
    held_.clear();
    // A failed match ends the line start unless the byte was an LF. "Fr\n" goes out unquoted and
    // leaves the next byte at a line start.
    line_start_ = c == '\n';
  }
}

void MboxrdQuoter::finish(std::string& out) {
  out += held_;
  held_.clear();
  // Resetting the state lets the quoter be reused for another message.
  line_start_ = true;
}

std::vector<std::string_view> mboxrd_pieces(const MessageFacts& message, std::string_view from) {
  std::vector<std::string_view> pieces{from};
  quoted_pieces(message.raw, pieces);
  // pieces always holds `from`, so back() exists. For an empty message, back() is the from line,
  // which ends in LF, so no extra LF is added.
  if (pieces.back().empty() || pieces.back().back() != '\n') pieces.push_back("\n");
  pieces.push_back("\n");
  return pieces;
}

namespace {

// How much of a message file is read and quoted at a time.
constexpr size_t kPartBytes = size_t{1} << 20;

// The entry of the message in `message` after its from line, a part at a time: the quoted bytes,
// an LF when they do not end with one, and the empty line.
Status quoted_entry_parts(const PendingFile& message, std::string_view from,
                          const std::function<Status(std::string_view)>& take) {
  MboxrdQuoter quoter;
  std::string out;
  // `last` starts at the from line's final byte, so an empty file adds no LF, matching
  // mboxrd_pieces.
  char last = from.empty() ? '\n' : from.back();
  Status read = message.read_parts(kPartBytes, [&](std::string_view part) {
    out.clear();
    quoter.feed(part, out);
    // The raw part's last byte is tracked: quoting only inserts ">" at line starts, so the entry's
    // last message byte is the same.
    last = part.back();
    return take(out);
  });
  if (!read) return read;
  out.clear();
  quoter.finish(out);
  // finish() runs before this check so that held bytes such as a trailing "Fro" are written first.
  if (last != '\n') out += '\n';
  out += '\n';
  return take(out);
}

}  // namespace

Result<FileEntry> mboxrd_file_entry(const MessageFacts& head, const PendingFile& message,
                                    std::time_t fallback) {
  // The from line is shared because the write callback keeps it after this call returns. `message`
  // is captured by reference and must outlive the returned entry.
  auto from = std::make_shared<std::string>(from_line(head, fallback));
  uint64_t size = from->size();
  // This first pass only counts bytes. The file must read the same when the write pass runs, or
  // the size will not match.
  Status counted = quoted_entry_parts(message, *from, [&](std::string_view part) {
    size += part.size();
    return Status();
  });
  if (!counted) return std::move(counted).take_error();
  auto write = [from, &message](PendingFile& file) {
    if (Status s = file.append(*from); !s) return s;
    return quoted_entry_parts(message, *from,
                              [&file](std::string_view part) { return file.append(part); });
  };
  return FileEntry{size, std::move(write)};
}

std::string mboxrd_entry(const MessageFacts& message, std::time_t fallback) {
  std::string from = from_line(message, fallback);
  return joined(mboxrd_pieces(message, from), from.size() + message.raw.size() + 64);
}

}  // namespace qo::converter
