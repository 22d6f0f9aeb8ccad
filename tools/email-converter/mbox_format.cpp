#include "mbox_format.h"

#include <fmt/format.h>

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
  if (!gmtime_r(&when, &tm)) return "Thu Jan  1 00:00:00 1970";
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

// True when the line starting at `pos` is ">*From ".
bool needs_quote(std::string_view s, size_t pos) {
  while (pos < s.size() && s[pos] == '>') ++pos;
  return s.substr(pos, 5) == "From ";
}

}  // namespace

std::string from_line(const MessageFacts& message, std::time_t fallback) {
  const std::string& address = message.sender_address;
  std::string sender = usable_address(address) ? address : "MAILER-DAEMON";
  return fmt::format("From {} {}\n", sender, asctime_utc(message.date.value_or(fallback)));
}

std::string mboxrd_quote(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 64);
  size_t pos = 0;
  while (pos < message.size()) {
    if (needs_quote(message, pos)) out += '>';
    size_t nl = message.find('\n', pos);
    size_t end = nl == std::string_view::npos ? message.size() : nl + 1;
    out.append(message, pos, end - pos);
    pos = end;
  }
  return out;
}

std::string mboxrd_entry(const MessageFacts& message, std::time_t fallback) {
  std::string entry = from_line(message, fallback);
  entry += mboxrd_quote(message.raw);
  if (entry.back() != '\n') entry += '\n';
  entry += '\n';
  return entry;
}

}  // namespace qo::converter
