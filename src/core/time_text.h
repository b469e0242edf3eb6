// Time texts: RFC 3339 in UTC ("Z" for pages, "+00:00" for the service), unix seconds.
// Pure functions, any thread.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::time_text {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// Time since boot with suspend included (CLOCK_BOOTTIME). Set against the wall clock it shows
// a step of the wall clock (NTP, a time-zone fix); unlike steady_clock it also counts the time
// the machine slept.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// Whole seconds since 1970-01-01T00:00:00Z, the fraction dropped; 0 before 1970.
std::int64_t unix_seconds(TimePoint t);

// "2026-03-01T08:05:09Z" (log records).
std::string rfc3339_seconds_z(std::int64_t unix_seconds);

// "2026-03-01T08:05:09.120Z": a fraction of 3, 6 or 9 digits only when the second has one.
std::string rfc3339_z(TimePoint t);

// The same with the offset written "+00:00" (request bodies and queries to the service).
std::string rfc3339_utc_offset(TimePoint t);

// Reads an RFC 3339 date-time with "Z"/"z" or a numeric offset (fraction up to 9 digits,
// 'T', 't' or ' ' between date and time). Nothing when the text is not one.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

TimePoint from_unix_seconds(std::int64_t seconds);

}  // namespace agent::time_text
