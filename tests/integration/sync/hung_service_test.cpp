// The upload loop's real stages against a service that accepts a request and does not answer:
// the queue stays free for everybody else while the request waits, and a stop that comes
// meanwhile ends the tick before its next request.
#include <filesystem>
#include <thread>

#include "support/held_requests.h"
#include "support/temp_dir.h"
#include "sync/screenshot_upload.h"
#include "sync/sync_loop.h"
#include "sync_fixture.h"

namespace agent::sync {
namespace {

using fake::Reply;

class HungServiceTest : public test::UploadLoopFixture {
 protected:
  HungServiceTest() { std::filesystem::create_directories(dir.path() / "shots"); }

  tracker::UploadTaskArgs args() {
    return tracker::UploadTaskArgs{context,
                                   10,
                                   rt::StopReceiver(stop),
                                   buffer,
                                   state,
                                   std::make_shared<rt::OnceSlot<tracker::ScreenshotNotifier>>(),
                                   std::make_shared<tracker::AppUsagePolicy>()};
  }
  static SyncStages real_stages() { return default_sync_stages(); }
  void exec(const std::string& sql) { buffer->lock()->connection.exec(sql); }
  std::int64_t count(const std::string& table) {  // rows of the run's workspace
    auto b = buffer->lock();
    auto st =
        b->connection.prepare("SELECT COUNT(*) FROM " + table + " WHERE workspace_id = 'ws-1'");
    st.step();
    return st.column_int64(0);
  }

  void queue_segment(const std::string& id, int created) {
    buffer->lock()
        ->connection
        .prepare(
            "INSERT INTO pending_segments (id, started_at, ended_at, app_name, duration_seconds,"
            " workspace_id, created_at) VALUES (?1, 1767258000, 1767258300, 'Editor', 300, 'ws-1', "
            "?2)")
        .bind(1, id)
        .bind(2, static_cast<std::int64_t>(created))
        .run();
  }
  void queue_screenshot(const std::string& id) {
    const auto path = dir.path() / "shots" / (id + ".jpg");
    agent::test::write_file(path, "\xFF\xD8jpeg\xFF\xD9");
    buffer->lock()
        ->connection
        .prepare(
            "INSERT INTO pending_screenshots (id, workspace_id, captured_at, monitor_index, "
            "width_px,"
            " height_px, file_format, file_path, file_size_bytes, blurred)"
            " VALUES (?1, 'ws-1', 1767000000, 0, 4, 4, 'jpeg', ?2, 6, 0)")
        .bind(1, id)
        .bind(2, path.string())
        .run();
  }
  void queue_usage(const std::string& id) {
    buffer->lock()
        ->connection
        .prepare(
            "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, "
            "ended_at,"
            " app_name) VALUES (?1, 'ws-1', ?1, 1767258000, 1767258300, 'Editor')")
        .bind(1, id)
        .run();
  }
};

TEST_F(HungServiceTest, NoStageHoldsTheQueueWhileItsRequestWaits) {
  struct Case {
    std::string endpoint;
    std::string table;
    std::function<void()> queue_one;
  };
  const Case cases[] = {
      {"POST /time-entries", "pending_segments", [&] { queue_segment("s1", 1); }},
      {"POST /screenshots/upload", "pending_screenshots", [&] { queue_screenshot("shot1"); }},
      {"POST /app-usage", "pending_app_usage", [&] { queue_usage("u1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    service.reset_replies();
    c.queue_one();
    std::jthread tick;
    test::HeldRequests held(service, c.endpoint);  // released before the tick is joined
    tick = std::jthread([&, a = args()] {
      SyncCounters counters;
      run_sync_tick(counters, a, real_stages());
    });
    ASSERT_TRUE(held.wait_for(1));

    {
      // While the request waits, another thread gets the queue at once and writes to it.
      auto queue = buffer->try_lock();
      ASSERT_TRUE(queue) << "the queue is held while " << c.endpoint << " waits";
      (*queue)->connection.exec(
          "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id)"
          " VALUES ('written-meanwhile', 1, 2, 1, 'ws-2')");
    }
    EXPECT_EQ(count(c.table), 1) << "nothing is recorded before the answer";

    held.release(Reply::json(201, {{"id", "e1"}}), Reply::json(201, {{"id", "e2"}}));
    tick.join();
    EXPECT_EQ(count(c.table), 0) << "the answer is still recorded in the row";
    exec("DELETE FROM pending_segments");
  }
}

TEST_F(HungServiceTest, AStopWhileARequestWaitsEndsTheTickBeforeItsNextRequest) {
  queue_segment("s1", 1);
  queue_segment("s2", 2);
  queue_screenshot("shot1");
  queue_usage("u1");
  std::jthread tick;
  test::HeldRequests held(service, "POST /time-entries");
  tick = std::jthread([&, a = args()] {
    SyncCounters counters;
    run_sync_tick(counters, a, real_stages());
  });
  ASSERT_TRUE(held.wait_for(1));
  stop->send(true);
  held.release(Reply::json(201, {{"id", "e1"}}), Reply::json(201, {{"id", "e2"}}));
  tick.join();

  // s1 was answered and recorded; s2 waits for the final flush; no later stage ran.
  std::vector<std::string> sent;
  for (const auto& r : service.requests()) sent.push_back(r.method + " " + r.path);
  EXPECT_EQ(sent, std::vector<std::string>{"POST /api/time-entries"});
  EXPECT_EQ(count("pending_segments"), 1);
  EXPECT_EQ(count("pending_screenshots"), 1);
  EXPECT_EQ(count("pending_app_usage"), 1);
  auto s = state->lock()->status;
  EXPECT_EQ(s.last_sync_uploaded, 1u);
  EXPECT_EQ(s.pending_count, 1u);
  EXPECT_EQ(s.sync_state, tracker::SyncState::Pending);
}

}  // namespace
}  // namespace agent::sync
