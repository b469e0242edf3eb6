#include "core/time_text.h"

#include <gtest/gtest.h>

namespace agent::time_text {
namespace {

using std::chrono::nanoseconds;

TimePoint at(std::int64_t ns) { return TimePoint(nanoseconds(ns)); }

TEST(TimeText, Rfc3339ZUsesTheFewestFractionDigitsThatAreExact) {
  struct Case {
    std::int64_t ns;
    const char* z;
    const char* offset;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {1772352309LL * 1000000000, "2026-03-01T08:05:09Z", "2026-03-01T08:05:09+00:00"},
      {1772352309LL * 1000000000 + 120000000, "2026-03-01T08:05:09.120Z",
       "2026-03-01T08:05:09.120+00:00"},
      {1772352309LL * 1000000000 + 123456000, "2026-03-01T08:05:09.123456Z",
       "2026-03-01T08:05:09.123456+00:00"},
      {1772352309LL * 1000000000 + 1, "2026-03-01T08:05:09.000000001Z",
       "2026-03-01T08:05:09.000000001+00:00"},
      {951782400LL * 1000000000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {-1000000000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_z(at(c.ns)), c.z);
    EXPECT_EQ(rfc3339_utc_offset(at(c.ns)), c.offset);
  }
}

TEST(TimeText, UnixSecondsDropsTheFractionAndIsZeroBefore1970) {
  EXPECT_EQ(unix_seconds(at(1772352309LL * 1000000000 + 999999999)), 1772352309);
  EXPECT_EQ(unix_seconds(at(0)), 0);
  EXPECT_EQ(unix_seconds(at(-5LL * 1000000000)), 0);
  EXPECT_EQ(rfc3339_seconds_z(1772352309), "2026-03-01T08:05:09Z");
}

TEST(TimeText, ParsesZuluAndOffsetTimesAndRejectsInvalidDates) {
  EXPECT_EQ(parse_rfc3339("2026-03-01T08:05:09Z"), at(1772352309LL * 1000000000));
  EXPECT_EQ(parse_rfc3339("2026-03-01T10:05:09.5+02:00"),
            at(1772352309LL * 1000000000 + 500000000));
  EXPECT_EQ(parse_rfc3339("2026-03-01t08:05:09z"), at(1772352309LL * 1000000000));
  for (const char* bad : {"", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-03-01T08:05:09",
                          "2026-03-01T24:00:00Z", "2026-03-01T08:05:09+0200", "2026-03-01",
                          "2026-03-01T08:05:09.Z", "2026-03-01T08:05:09Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace agent::time_text
