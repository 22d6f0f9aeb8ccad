// RFC 3339 date-times: reading any offset into UTC, writing UTC with 0, 3, 6 or 9 fraction digits.
#include "records/rfc3339.h"

#include <fmt/format.h>

#include "records/ascii.h"

namespace qo {

namespace {

using namespace std::chrono;

// A forward-only cursor over the text. peek() gives '\0' at the end, so every check there fails
// instead of reading past the end.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    // On failure the digits read so far stay consumed; parse_rfc3339 returns at the first failure,
    // so the position is never used afterwards.
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return true;
  }
  bool is_digit() const { return peek() >= '0' && peek() <= '9'; }
  void advance() { ++i_; }
  std::string_view rest() const { return s_.substr(i_); }
  void skip(size_t n) { i_ += n; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

Error bad(std::string_view what) { return err(fmt::format("invalid date and time: {}", what)); }

}  // namespace

UtcDateTime UtcDateTime::now() { return from_time_point(system_clock::now()); }

UtcDateTime UtcDateTime::from_time_point(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Using floor rather than truncation keeps nanos within 0..999999999 before the epoch: -0.5 s
  // gives seconds -1 and nanos 500000000.
  auto secs = floor<std::chrono::seconds>(ns);
  UtcDateTime out;
  out.seconds = sys_seconds(secs);
  out.nanos = static_cast<uint32_t>((ns - secs).count());
  return out;
}

system_clock::time_point UtcDateTime::to_time_point() const {
  return time_point_cast<system_clock::duration>(seconds) +
         duration_cast<system_clock::duration>(nanoseconds(nanos));
}

std::string format_rfc3339(const UtcDateTime& t) {
  const sys_days day = floor<days>(t.seconds);
  const year_month_day ymd(day);
  const hh_mm_ss<std::chrono::seconds> hms(t.seconds - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Uses the shortest of 3, 6 or 9 digits that is exact: 120000000 ns gives ".120" and 1500 ns
  // gives ".000001500"; there is no fraction when nanos is zero.
  if (t.nanos != 0) {
    if (t.nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", t.nanos / 1000000);
    } else if (t.nanos % 1000 == 0) {
      out += fmt::format(".{:06}", t.nanos / 1000);
    } else {
      out += fmt::format(".{:09}", t.nanos);
    }
  }
  out += 'Z';
  return out;
}

Result<UtcDateTime> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  int y, mo, d, h, mi, s;
  if (!sc.digits(4, y) || !sc.eat('-') || !sc.digits(2, mo) || !sc.eat('-') || !sc.digits(2, d)) {
    return bad("expected a date YYYY-MM-DD");
  }
  // A lower-case 't' or a space is also accepted between the date and the time.
  if (!(sc.eat('T') || sc.eat('t') || sc.eat(' '))) return bad("expected 'T' after the date");
  if (!sc.digits(2, h) || !sc.eat(':') || !sc.digits(2, mi) || !sc.eat(':') || !sc.digits(2, s)) {
    return bad("expected a time HH:MM:SS");
  }
  uint32_t nanos = 0;
  if (sc.eat('.')) {
    if (!sc.is_digit()) return bad("expected digits after '.'");
    uint32_t scale = 100000000;
    while (sc.is_digit()) {
      nanos += static_cast<uint32_t>(sc.peek() - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
      sc.advance();
    }
  }
  int offset_minutes = 0;
  // "Z", "z" or "UTC" in any case all mean offset zero.
  if (sc.eat('Z') || sc.eat('z')) {
  } else if (ascii::iequals(sc.rest().substr(0, 3), "UTC")) {
    sc.skip(3);
  } else if (sc.peek() == '+' || sc.peek() == '-') {
    // The sign is read before the advance, so a leading '-' makes the offset negative: "-05:30"
    // gives -330.
    const int sign = sc.peek() == '-' ? -1 : 1;
    sc.advance();
    int oh, om;
    if (!sc.digits(2, oh) || !sc.eat(':') || !sc.digits(2, om)) return bad("expected an offset");
    if (oh > 23 || om > 59) return bad("offset out of range");
    // For example, "10:00:00+02:00" gives 120 minutes, which is subtracted below, giving
    // 08:00:00Z.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad("expected an offset");
  }
  if (!sc.done()) return bad("unexpected text after the offset");

  // Fields are range-checked only after the whole text is read, so a malformed tail is reported
  // first; month 2 with day 30 fails ymd.ok().
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return bad("no such day");
  // A second of 60 is added as one more second, so 23:59:60Z lands on 00:00:00 of the next day.
  if (h > 23 || mi > 59 || s > 60) return bad("time out of range");  // 60: a leap second

  UtcDateTime out;
  out.seconds =
      sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(s) - minutes(offset_minutes);
  out.nanos = nanos;
  // Checked on the UTC result, since an offset can move the year: year 0 at 00:30 with +01:00
  // becomes year -1 and is rejected.
  const int utc_year = static_cast<int>(year_month_day(floor<days>(out.seconds)).year());
  if (utc_year < 0 || utc_year > 9999) return bad("year out of range");
  return out;
}

}  // namespace qo
