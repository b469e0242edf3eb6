#include "service/today_total.h"

#include <fmt/format.h>
#include <time.h>

#include <regex>

#include "core/time_text.h"
#include "service_fixture.h"

namespace agent::service::test {
namespace {

using fake::Reply;
using nlohmann::json;

class TodayTotal : public ServiceCommandTest {
 protected:
  void answer_entries(const json& items) {
    service.set_reply("GET /time-entries", Reply::json(200, {{"items", items}}));
  }
};

// Local midnight in a zone two hours east of UTC, as the service sees it.
std::string midnight_two_hours_east(std::int64_t now_s) {
  std::int64_t local_day = (now_s + 7200) / 86400;
  return time_text::rfc3339_utc_offset(time_text::from_unix_seconds(local_day * 86400 - 7200));
}

std::int64_t now_seconds() { return time_text::unix_seconds(time_text::Clock::now()); }

TEST_F(TodayTotal, AsksForTodaysEntriesOfTheUserOnOneClient) {
  pair();
  agent::test::ScopedEnv tz("TZ", "EET-2");
  answer_entries(json::parse(R"([{"durationSeconds":3600},{"durationSeconds":1800}])"));
  auto before = now_seconds();
  EXPECT_EQ(cmd_today_tracked_seconds(), 5400);
  auto after = now_seconds();

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/me");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET /api/time-entries");
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("x-workspace-id"), "ws-1");
    EXPECT_EQ(r.header("accept"), "application/json");
  }
  EXPECT_EQ(seen[0].connection, seen[1].connection);

  std::smatch m;
  const std::string query = seen[1].query;
  ASSERT_TRUE(std::regex_match(
      query, m,
      std::regex("startDate=([0-9T%A-F.-]+)&endDate=([0-9T%A-F.-]+)&userId=user-1&limit=200")))
      << query;
  auto decoded = [](std::string s) {
    for (auto [from, to] : {std::pair{"%3A", ":"}, std::pair{"%2B", "+"}}) {
      for (auto at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, 3, to);
    }
    return s;
  };
  const std::string start = decoded(m[1]), end = decoded(m[2]);
  // The previous day's 22:00:00 UTC (or today's, past 22:00 UTC), never with a fraction.
  EXPECT_TRUE(start == midnight_two_hours_east(before) || start == midnight_two_hours_east(after))
      << start;
  EXPECT_NE(start.find("T22:00:00+00:00"), std::string::npos) << start;
  auto end_time = time_text::parse_rfc3339(end);
  ASSERT_TRUE(end_time.has_value()) << end;
  EXPECT_TRUE(end.ends_with("+00:00")) << end;
  EXPECT_GE(time_text::unix_seconds(*end_time), before);
  EXPECT_LE(time_text::unix_seconds(*end_time), after);
}

TEST_F(TodayTotal, RunningEntriesCountUpToNow) {
  pair();
  auto started = time_text::Clock::now() - std::chrono::seconds(600);
  answer_entries(json::array({
      {{"startTime", time_text::rfc3339_z(started)}, {"endTime", nullptr}},
      {{"durationSeconds", 12.5},
       {"startTime", "2026-03-10T10:00:00+02:00"},
       {"endTime", "2026-03-10T08:01:40Z"}},
      {{"durationSeconds", -10},
       {"startTime", "2026-03-10T08:00:00Z"},
       {"endTime", "2026-03-10T09:00:00Z"}},
      "not an entry",
  }));
  auto total = cmd_today_tracked_seconds().get<std::int64_t>();
  EXPECT_GE(total, 600 + 100);
  EXPECT_LE(total, 600 + 100 + 5);
}

TEST_F(TodayTotal, UsesTheAnswerWhateverItsStatus) {
  pair();
  struct Case {
    Reply me;
    Reply entries;
    std::optional<std::int64_t> total;
    const char* error;
  } cases[] = {
      {Reply::json(200, {{"user", {{"id", "u-1"}}}}), Reply::json(500, {{"error", "boom"}}), 0, ""},
      {Reply::json(200, {{"user", {{"id", "u-1"}}}}),
       Reply::json(404, json::parse(R"({"items":[{"durationSeconds":7}]})")), 7, ""},
      {Reply::json(200, {{"user", {{"id", "u-1"}}}}),
       Reply::json(200, json::array({{{"durationSeconds", 7}}})), 0, ""},
      {Reply::json(200, {{"user", {{"id", "u-1"}}}}),
       Reply::json(200, json::parse(R"({"items":{"durationSeconds":7}})")), 0, ""},
      {Reply::json(401, {{"error", "unauthorized"}}), Reply::json(200, {{"items", json::array()}}),
       std::nullopt, "GET /me returned no user id"},
      {Reply::json(200, {{"user", {{"id", 42}}}}), Reply::json(200, {{"items", json::array()}}),
       std::nullopt, "GET /me returned no user id"},
      {Reply::json(200, nullptr), Reply::json(200, {{"items", json::array()}}), std::nullopt,
       "GET /me returned no user id"},
      {Reply::text(401, "<html>Unauthorized</html>", "text/html"),
       Reply::json(200, {{"items", json::array()}}), std::nullopt,
       "unreadable response from GET /me: error decoding response body"},
      {Reply::status_only(200), Reply::json(200, {{"items", json::array()}}), std::nullopt,
       "unreadable response from GET /me: error decoding response body"},
      {Reply::json(200, {{"user", {{"id", "u-1"}}}}),
       Reply::text(502, "<html>Bad gateway</html>", "text/html"), std::nullopt,
       "unreadable response from GET /time-entries: error decoding response body"},
      {Reply::json(200, {{"user", {{"id", "u-1"}}}}), Reply::status_only(204), std::nullopt,
       "unreadable response from GET /time-entries: error decoding response body"},
  };
  for (auto& c : cases) {
    service.push_reply("GET /me", std::move(c.me));
    service.push_reply("GET /time-entries", std::move(c.entries));
    if (c.total) {
      EXPECT_EQ(cmd_today_tracked_seconds(), *c.total);
    } else {
      EXPECT_EQ(error_of([] { cmd_today_tracked_seconds(); }), c.error);
    }
    service.reset_replies();
  }
}

TEST_F(TodayTotal, NoUserIdMeansNoEntriesRequest) {
  pair();
  service.set_reply("GET /me", Reply::json(200, {{"user", {{"name", "A"}}}}));
  EXPECT_EQ(error_of([] { cmd_today_tracked_seconds(); }), "GET /me returned no user id");
  EXPECT_TRUE(service.requests_to("GET /time-entries").empty());
}

TEST_F(TodayTotal, TheUserIdIsFormEncodedInTheQuery) {
  pair();
  service.set_reply("GET /me", Reply::json(200, {{"user", {{"id", "u 1&limit=9#x"}}}}));
  EXPECT_EQ(cmd_today_tracked_seconds(), 0);
  auto seen = service.requests_to("GET /time-entries");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].query.ends_with("&userId=u+1%26limit%3D9%23x&limit=200")) << seen[0].query;
}

TEST_F(TodayTotal, TransportFailuresNameTheRequest) {
  pair();
  service.set_reply("GET /me", Reply::drop());
  EXPECT_EQ(
      error_of([] { cmd_today_tracked_seconds(); }),
      "network error on GET /me: error sending request for url (" + service.base_url() + "/me)");
  service.reset_replies();
  service.set_reply("GET /time-entries", Reply::drop());
  auto error = error_of([] { cmd_today_tracked_seconds(); });
  const std::string prefix = "network error on GET /time-entries: error sending request for url (" +
                             service.base_url() + "/time-entries?startDate=";
  EXPECT_TRUE(error.starts_with(prefix)) << error;
  EXPECT_TRUE(error.ends_with("&userId=user-1&limit=200)")) << error;
}

TEST_F(TodayTotal, FailsWhenTodaysMidnightIsRepeated) {
  pair();
  // A zone one hour east of UTC in summer time that falls back to UTC at 00:00 UTC today, so
  // today's 00:00 local happens twice (23:00 UTC yesterday and 00:00 UTC today).
  time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  const int fall_back = utc.tm_yday;
  const int spring_forward = (fall_back + 180) % 365;
  agent::test::ScopedEnv tz("TZ", fmt::format("XST0XDT-1,{}/0,{}/1", spring_forward, fall_back));
  EXPECT_EQ(error_of([] { cmd_today_tracked_seconds(); }), "could not resolve local midnight");
  EXPECT_EQ(service.requests_to("GET /me").size(), 1u);
  EXPECT_TRUE(service.requests_to("GET /time-entries").empty());
}

}  // namespace
}  // namespace agent::service::test
