// Date-times of the sync history: an instant in UTC with nanosecond precision, and its text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/result.h"

namespace qo {

struct UtcDateTime {
  std::chrono::sys_seconds seconds{};  // whole seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;                  // 0 to 999999999

  static UtcDateTime now();
  static UtcDateTime from_time_point(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point to_time_point() const;

  auto operator<=>(const UtcDateTime&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS" then ".fff", ".ffffff" or ".fffffffff" (the fewest of these that hold the
// nanoseconds exactly; none when they are zero), then "Z".
std::string format_rfc3339(const UtcDateTime& t);

// RFC 3339 with any offset ("+02:00", "-05:30", "Z"), converted to UTC. Also accepted: "t" or a
// space for "T", "z" for "Z", "UTC" in any case for the offset, a fraction of any length (digits
// past nine are dropped). Years outside 0000-9999 after the conversion are refused.
Result<UtcDateTime> parse_rfc3339(std::string_view text);

}  // namespace qo
