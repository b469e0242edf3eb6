#include "service/today_total.h"

#include <gtest/gtest.h>

#include "service/service_session.h"
#include "support/temp_dir.h"

namespace agent::service {
namespace {

using nlohmann::json;
using time_text::parse_rfc3339;
using time_text::rfc3339_utc_offset;
using time_text::TimePoint;

TimePoint at(const char* text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(TimePoint{});
}

// Eastern zone without clock changes: UTC+2 (POSIX signs are inverted).
constexpr const char* kTwoHoursEast = "EET-2";
// UTC-3 that springs forward at local midnight on the second Sunday of March (23:59:59 is
// followed by 01:00:00) and falls back from 01:00 to 00:00 on the first Sunday of November.
constexpr const char* kMidnightChanges = "XST3XDT,M3.2.0/0,M11.1.0/1";

TEST(LocalMidnight, ResolvesTheLocalDateOfNow) {
  struct Case {
    const char* tz;
    const char* now;
    const char* midnight;
  } cases[] = {
      {"UTC0", "2026-03-10T00:00:00.5Z", "2026-03-10T00:00:00+00:00"},
      {"UTC0", "2026-03-10T23:59:59.999Z", "2026-03-10T00:00:00+00:00"},
      {kTwoHoursEast, "2026-03-10T12:00:00Z", "2026-03-09T22:00:00+00:00"},
      {kTwoHoursEast, "2026-03-10T21:59:59Z", "2026-03-09T22:00:00+00:00"},
      {kTwoHoursEast, "2026-03-10T22:00:00Z", "2026-03-10T22:00:00+00:00"},
      {"WST10", "2026-03-10T09:59:59Z", "2026-03-09T10:00:00+00:00"},
      {kMidnightChanges, "2026-03-07T15:00:00Z", "2026-03-07T03:00:00+00:00"},
      {kMidnightChanges, "2026-03-09T15:00:00Z", "2026-03-09T02:00:00+00:00"},
      {kMidnightChanges, "2026-10-31T15:00:00Z", "2026-10-31T02:00:00+00:00"},
      {kMidnightChanges, "2026-11-02T15:00:00Z", "2026-11-02T03:00:00+00:00"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv tz("TZ", c.tz);
    auto midnight = local_midnight(at(c.now));
    ASSERT_TRUE(midnight.has_value()) << c.tz << " " << c.now;
    EXPECT_EQ(rfc3339_utc_offset(*midnight), c.midnight) << c.tz << " " << c.now;
  }
}

TEST(LocalMidnight, FailsOnDaysWhoseMidnightIsSkippedOrRepeated) {
  test::ScopedEnv tz("TZ", kMidnightChanges);
  // 2026-03-08: 23:59:59 XST is followed by 01:00:00 XDT. 2026-11-01: 00:00 to 01:00 twice.
  for (const char* now : {"2026-03-08T04:30:00Z", "2026-03-08T15:00:00Z", "2026-03-09T01:59:59Z",
                          "2026-11-01T12:00:00Z"}) {
    EXPECT_FALSE(local_midnight(at(now)).has_value()) << now;
  }
}

TEST(TodayEntriesQuery, WritesUtcTimesWithOffsetAndTheLimit) {
  auto query = today_entries_query(at("2026-03-09T22:00:00Z"), at("2026-03-10T12:34:56.789+02:00"),
                                   "user-1");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"startDate", "2026-03-09T22:00:00+00:00"},
      {"endDate", "2026-03-10T10:34:56.789+00:00"},
      {"userId", "user-1"},
      {"limit", "200"}};
  EXPECT_EQ(query, expected);
}

TEST(TodayEntriesQuery, IsFormEncodedInOrder) {
  auto query =
      today_entries_query(at("2026-03-09T22:00:00Z"), at("2026-03-10T10:00:00.5Z"), "u 1/?&=+é");
  EXPECT_EQ(
      form_encode(query),
      "startDate=2026-03-09T22%3A00%3A00%2B00%3A00&endDate=2026-03-10T10%3A00%3A00.500%2B00%3A00"
      "&userId=u+1%2F%3F%26%3D%2B%C3%A9&limit=200");
}

TEST(UserIdFromMe, NeedsATextIdInsideAUserObject) {
  EXPECT_EQ(user_id_from_me(json::parse(R"({"user":{"id":"u-1","name":"A"}})")), "u-1");
  EXPECT_EQ(user_id_from_me(json::parse(R"({"user":{"id":""}})")), "");
  for (const char* bad :
       {R"({"user":{"id":42}})", R"({"user":{"id":null}})", R"({"user":{}})", R"({"user":null})",
        R"({"user":"u-1"})", R"({"id":"u-1"})", R"({"error":"unauthorized"})",
        R"([{"user":{"id":"u-1"}}])", "null", R"("u-1")"}) {
    EXPECT_FALSE(user_id_from_me(json::parse(bad)).has_value()) << bad;
  }
}

TEST(SumTrackedSeconds, AddsDurationsOrTimeSpans) {
  const TimePoint end = at("2026-03-10T12:00:00.900Z");
  struct Case {
    const char* name;
    const char* items;  // the "items" array
    std::int64_t expected;
  } cases[] = {
      {"durations", R"([{"durationSeconds":3600},{"durationSeconds":1800}])", 5400},
      {"negative duration ignores the times",
       R"([{"durationSeconds":-10,"startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T09:00:00Z"}])",
       0},
      {"zero duration ignores the times",
       R"([{"durationSeconds":0,"startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T09:00:00Z"}])",
       0},
      {"duration wins over times",
       R"([{"durationSeconds":60,"startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T09:00:00Z"}])",
       60},
      {"fractional duration uses the times",
       R"([{"durationSeconds":12.5,"startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T08:00:30Z"}])",
       30},
      {"exponent duration uses the times",
       R"([{"durationSeconds":1e3,"startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T08:00:40Z"}])",
       40},
      {"text duration uses the times",
       R"([{"durationSeconds":"3600","startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T08:00:50Z"}])",
       50},
      {"null duration uses the times",
       R"([{"durationSeconds":null,"startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T08:01:00Z"}])",
       60},
      {"duration past the signed range uses the times",
       R"([{"durationSeconds":9223372036854775808,"startTime":"2026-03-10T08:00:00Z","endTime":"2026-03-10T08:00:05Z"}])",
       5},
      {"largest signed duration counts", R"([{"durationSeconds":9223372036854775807}])",
       9223372036854775807},
      {"sum saturates",
       R"([{"durationSeconds":9223372036854775807},{"durationSeconds":9223372036854775807}])",
       9223372036854775807},
      {"running entry ends at the end instant", R"([{"startTime":"2026-03-10T11:00:00Z"}])", 3600},
      {"null end time", R"([{"startTime":"2026-03-10T11:00:00Z","endTime":null}])", 3600},
      {"invalid end time",
       R"([{"startTime":"2026-03-10T11:00:00Z","endTime":"2026-02-30T12:00:00Z"}])", 3600},
      {"end before start",
       R"([{"startTime":"2026-03-10T11:00:00Z","endTime":"2026-03-10T10:00:00Z"}])", 0},
      {"fraction cut toward zero",
       R"([{"startTime":"2026-03-10T11:00:00.600Z","endTime":"2026-03-10T11:00:02.500Z"}])", 1},
      {"offset and Z forms",
       R"([{"startTime":"2026-03-10T10:00:00+02:00","endTime":"2026-03-10T08:30:00Z"},)"
       R"({"startTime":"2026-03-10 08:00:00z","endTime":"2026-03-10t03:10:00-05:00"}])",
       1800 + 600},
      {"entries before midnight are not clipped",
       R"([{"startTime":"2026-03-09T20:00:00Z","endTime":"2026-03-10T02:00:00Z"}])", 6 * 3600},
      {"no duration and no valid start",
       R"([{},{"startTime":"yesterday"},{"startTime":null,"endTime":"2026-03-10T02:00:00Z"},{"startTime":5}])",
       0},
      {"elements that are not objects", R"([3600,"x",null,[{"durationSeconds":5}],true])", 0},
      {"mixed", R"([{"durationSeconds":100},7,{"startTime":"2026-03-10T11:59:00Z"}])", 160},
  };
  for (const auto& c : cases) {
    json answer = {{"items", json::parse(c.items)}};
    EXPECT_EQ(sum_tracked_seconds(answer, end), c.expected) << c.name;
  }
}

TEST(SumTrackedSeconds, AnswersWithoutAnItemsArrayGiveZero) {
  const TimePoint end = at("2026-03-10T12:00:00Z");
  for (const char* answer :
       {R"({})", R"({"items":null})", R"({"items":{"durationSeconds":5}})",
        R"({"error":"boom","statusCode":500})", R"([{"durationSeconds":5}])", "null", "42"}) {
    EXPECT_EQ(sum_tracked_seconds(json::parse(answer), end), 0) << answer;
  }
}

}  // namespace
}  // namespace agent::service
