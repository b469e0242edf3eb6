// The upload loop's real stages, tick by tick, against a service that refuses every upload:
// how many requests each tick sends, when the next ones go out, what the status says, and
// that every row arrives once when the service takes uploads again.
#include <fmt/chrono.h>

#include <ctime>
#include <map>
#include <mutex>

#include "queue/segment_rows.h"
#include "support/temp_dir.h"
#include "sync/sync_loop.h"
#include "sync_fixture.h"

namespace agent::sync {
namespace {

using namespace std::chrono_literals;
using fake::Reply;

class DrainRefusalTest : public test::UploadLoopFixture {
 protected:
  std::shared_ptr<tracker::AppUsagePolicy> policy = std::make_shared<tracker::AppUsagePolicy>();
  rt::SteadyClock::time_point now = rt::SteadyClock::now();
  SyncStages stages = default_sync_stages();
  SyncCounters counters;

  // Accepted rows by id: a second acceptance of one id would be a row sent twice.
  std::mutex mu;
  std::map<std::string, int> accepted;

  DrainRefusalTest() {
    std::filesystem::create_directories(dir.path() / "shots");
    stages.clock = [this] { return now; };
  }

  tracker::UploadTaskArgs args() {
    return tracker::UploadTaskArgs{
        context, 10,    rt::StopReceiver(stop),
        buffer,  state, std::make_shared<rt::OnceSlot<tracker::ScreenshotNotifier>>(),
        policy};
  }
  void exec(const std::string& sql) { buffer->lock()->connection.exec(sql); }
  std::int64_t count(const std::string& table) {
    auto b = buffer->lock();
    auto st = b->connection.prepare("SELECT COUNT(*) FROM " + table);
    st.step();
    return st.column_int64(0);
  }
  void queue_segments(int n) {
    for (int i = 0; i < n; ++i) {
      buffer->lock()
          ->connection
          .prepare(
              "INSERT INTO pending_segments (id, started_at, ended_at, app_name, "
              "duration_seconds, workspace_id, created_at) VALUES (?1, 1767258000, 1767258300, "
              "'Editor', 300, 'ws-1', ?2)")
          .bind(1, "s" + std::to_string(i))
          .bind(2, static_cast<std::int64_t>(1767258300 + i))
          .run();
    }
  }
  void queue_screenshots(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "shot" + std::to_string(i);
      const auto path = dir.path() / "shots" / (id + ".jpg");
      agent::test::write_file(path, "\xFF\xD8jpeg\xFF\xD9");
      buffer->lock()
          ->connection
          .prepare(
              "INSERT INTO pending_screenshots (id, workspace_id, captured_at, monitor_index, "
              "width_px, height_px, file_format, file_path, file_size_bytes, blurred, created_at)"
              " VALUES (?1, 'ws-1', 1767000000, 0, 4, 4, 'jpeg', ?2, 6, 0, ?3)")
          .bind(1, id)
          .bind(2, path.string())
          .bind(3, static_cast<std::int64_t>(1767258300 + i))
          .run();
    }
  }
  void queue_usage(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "u" + std::to_string(i);
      buffer->lock()
          ->connection
          .prepare(
              "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, "
              "ended_at, app_name, created_at) VALUES (?1, 'ws-1', ?1, 1767258000, 1767258300, "
              "'Editor', ?2)")
          .bind(1, id)
          .bind(2, static_cast<std::int64_t>(1767258300 + i))
          .run();
    }
  }

  // Every upload endpoint answers `refusal` until accept_all().
  void refuse_all(const Reply& refusal) {
    for (const char* endpoint :
         {"POST /time-entries", "POST /screenshots/upload", "POST /app-usage"}) {
      service.set_reply(endpoint, refusal);
    }
  }
  void accept_all() {
    auto accept = [this](const char* key) {
      return [this, key](const fake::RecordedRequest& r) {
        std::lock_guard lock(mu);
        nlohmann::json body = r.json();
        if (body.contains("items")) {
          for (const auto& item : body["items"]) ++accepted[item["idempotencyKey"]];
        } else {
          ++accepted[body[key]];
        }
        return Reply::json(201, {{"id", "x"}});
      };
    };
    service.set_handler("POST /time-entries", accept("sourceRef"));
    service.set_handler("POST /screenshots/upload", accept("idempotencyKey"));
    service.set_handler("POST /app-usage", accept("idempotencyKey"));
  }

  // One tick, `period` after the last one; the uploads it sent.
  std::size_t tick(std::chrono::seconds period = 10s) {
    now += period;
    const std::size_t before = uploads();
    run_sync_tick(counters, args(), stages);
    return uploads() - before;
  }
  std::size_t uploads() {
    std::size_t n = 0;
    for (const auto& r : service.requests())
      n += r.method == "POST" && r.path.rfind("/api/", 0) == 0;
    return n;
  }
  tracker::TrackerStatus status() { return state->lock()->status; }

  // Ticks until every queue is empty (at most `ticks`), then: every row arrived once.
  void expect_every_row_arrives_once(int rows, int ticks = 40) {
    accept_all();
    for (int i = 0;
         i < ticks &&
         count("pending_segments") + count("pending_screenshots") + count("pending_app_usage") > 0;
         ++i)
      tick();
    EXPECT_EQ(count("pending_segments"), 0);
    EXPECT_EQ(count("pending_screenshots"), 0);
    EXPECT_EQ(count("pending_app_usage"), 0);
    std::lock_guard lock(mu);
    EXPECT_EQ(accepted.size(), static_cast<std::size_t>(rows));
    for (const auto& [id, n] : accepted) EXPECT_EQ(n, 1) << id << " arrived " << n << " times";
  }
};

TEST_F(DrainRefusalTest, ARefusalEveryRowWouldGetSendsOneRequestPerStageAndBacksOff) {
  struct Case {
    int status;
    std::string last_error;  // "" when the refusal leaves last_error alone
    // After the first working tick. A 403 is a final refusal for a screenshot and a usage
    // batch: those refused rows leave the queue by their own rules, the untried ones stay.
    std::vector<std::size_t> per_tick;
    int arriving;
  };
  const Case cases[] = {
      {401,
       "sync: HTTP 401 Unauthorized on POST /time-entries: token revoked",
       {0, 3, 0, 0, 0, 3},
       5 + 3 + 4},
      {403, "sync: HTTP 403 Forbidden on POST /time-entries: token revoked", {0, 2, 0, 0, 0, 2}, 5},
      {500, "", {0, 3, 0, 0, 0, 3}, 5 + 3 + 4},
      {502, "", {0, 3, 0, 0, 0, 3}, 5 + 3 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    state->lock()->status = {};
    counters = {};
    service.clear_requests();
    {
      std::lock_guard lock(mu);
      accepted.clear();
    }
    queue_segments(5);
    queue_screenshots(3);
    queue_usage(4);
    refuse_all(Reply::text(c.status, "token revoked"));

    // The first working tick: one segment, one screenshot and the usage batch, no more.
    EXPECT_EQ(tick(), 3u);
    EXPECT_EQ(service.requests_to("POST /time-entries").size(), 1u);
    auto s = status();
    EXPECT_EQ(s.sync_state, tracker::SyncState::Offline);
    EXPECT_EQ(s.last_sync_failed, 1u);
    EXPECT_EQ(s.pending_count, 5u);
    if (c.last_error.empty()) {
      EXPECT_EQ(s.last_error, std::nullopt);
    } else {
      EXPECT_EQ(s.last_error, c.last_error);
    }
    // Only the refused rows are marked; the untried ones are as they were.
    EXPECT_EQ(agent::test::scalar(buffer->lock()->connection,
                                  "SELECT COUNT(*) FROM pending_segments WHERE attempt_count > 0"),
              1);
    EXPECT_EQ(
        agent::test::scalar(buffer->lock()->connection,
                            "SELECT COUNT(*) FROM pending_screenshots WHERE attempt_count = 0"),
        2);

    // Then the failed-drain back-off: 1, then 3 ticks without a request.
    std::vector<std::size_t> per_tick;
    for (int i = 0; i < 6; ++i) per_tick.push_back(tick());
    EXPECT_EQ(per_tick, c.per_tick);

    // The service takes uploads again: every row still queued arrives once.
    counters = {};
    expect_every_row_arrives_once(c.arriving);
  }
}

TEST_F(DrainRefusalTest, ARowsOwnRefusalKeepsTheOtherRowsGoingWithoutBackOff) {
  for (int refused : {400, 404, 422}) {
    SCOPED_TRACE(refused);
    service.clear_requests();
    {
      std::lock_guard lock(mu);
      accepted.clear();
    }
    counters = {};
    queue_segments(5);
    service.set_reply("POST /time-entries", Reply::text(refused, "no"));
    EXPECT_EQ(tick(), 5u);
    EXPECT_EQ(tick(), 5u);
    EXPECT_EQ(status().last_error, std::nullopt);
    expect_every_row_arrives_once(5);
  }
}

TEST_F(DrainRefusalTest, NoUploadGoesOutBeforeTheWaitA429Or503AskedFor) {
  struct Case {
    int status;
    std::string retry_after;  // "" for none
    std::chrono::seconds quiet;
  };
  // An HTTP date 90 s ahead, written the way servers write it.
  const std::string in_90s =
      fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(std::time(nullptr) + 90));
  const Case cases[] = {
      {429, "120", 120s},
      {503, "45", 45s},
      {429, in_90s, 90s},
      {503, "86400", 3600s},  // held at an hour
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after);
    service.clear_requests();
    {
      std::lock_guard lock(mu);
      accepted.clear();
    }
    counters = {};
    queue_segments(3);
    queue_screenshots(2);
    Reply refusal = Reply::text(c.status, "later");
    refusal.headers = {{"Retry-After", c.retry_after}};
    refuse_all(refusal);

    // The refusal ends the tick: no screenshot or usage upload after it.
    EXPECT_EQ(tick(), 1u);
    const auto refused_at = now;
    std::size_t during = 0;
    // Ticks up to 10 s before the wait ends send nothing (a date is read to the second).
    while (now + 10s < refused_at + c.quiet - 10s) during += tick();
    EXPECT_EQ(during, 0u);
    // The first tick past the wait sends again.
    now = refused_at + c.quiet + 1s;
    EXPECT_EQ(tick(0s), 1u);
    counters = {};
    expect_every_row_arrives_once(3 + 2);
  }
}

TEST_F(DrainRefusalTest, AThrottledScreenshotStageHoldsOffTheWholeLoop) {
  queue_segments(1);
  queue_screenshots(2);
  Reply refusal = Reply::text(429, "later");
  refusal.headers = {{"Retry-After", "60"}};
  service.set_reply("POST /screenshots/upload", refusal);
  EXPECT_EQ(tick(), 2u);  // the segment, then one screenshot
  EXPECT_EQ(service.requests_to("POST /app-usage").size(), 0u);
  EXPECT_EQ(tick(), 0u);  // the segments of the next tick wait too
  now += 45s;
  EXPECT_EQ(tick(), 1u);
}

TEST_F(DrainRefusalTest, WithoutRetryAfterAThrottledDrainTakesTheFailedDrainBackOff) {
  queue_segments(2);
  service.set_reply("POST /time-entries", Reply::text(429, "later"));
  std::vector<std::size_t> per_tick;
  for (int i = 0; i < 7; ++i) per_tick.push_back(tick());
  EXPECT_EQ(per_tick, (std::vector<std::size_t>{1, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace agent::sync
