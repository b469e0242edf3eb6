// The upload loop: its schedule and back-off tick by tick with stand-in stages, and the real
// stages on a thread against the fake service.
#include "sync/sync_loop.h"

#include <atomic>

#include "core/error.h"
#include "queue/segment_rows.h"
#include "support/process.h"
#include "sync_fixture.h"

namespace agent::sync {
namespace {

using namespace std::chrono_literals;

class SyncLoopTest : public test::UploadLoopFixture {
 protected:
  std::shared_ptr<rt::OnceSlot<tracker::ScreenshotNotifier>> notifier =
      std::make_shared<rt::OnceSlot<tracker::ScreenshotNotifier>>();
  std::shared_ptr<tracker::AppUsagePolicy> policy = std::make_shared<tracker::AppUsagePolicy>();

  tracker::UploadTaskArgs args() {
    return tracker::UploadTaskArgs{context,  10,    rt::StopReceiver(stop), buffer, state,
                                   notifier, policy};
  }
  tracker::TrackerStatus status() { return state->lock()->status; }
  queue::Connection& conn() { return buffer->lock()->connection; }
  void exec(const std::string& sql) { buffer->lock()->connection.exec(sql); }
};

// Stages that only count and answer what the test says.
struct Script {
  std::optional<tracker::DrainCounts> segments =
      tracker::DrainCounts{};  // nothing: the drain fails
  std::string error = "disk I/O error";
  int segment_runs = 0, screenshot_runs = 0, refreshes = 0, usage_runs = 0;
  std::optional<tracker::DrainCounts> screenshots = tracker::DrainCounts{};
  bool refresh_enables = true;

  SyncStages stages() {
    SyncStages s;
    s.drain_segments = [this](const StageBuffer&, const tracker::SyncContext&) {
      ++segment_runs;
      if (!segments) throw Error(error);
      return *segments;
    };
    s.drain_screenshots = [this](const StageBuffer&, const tracker::SyncContext&) {
      ++screenshot_runs;
      if (!screenshots) throw Error("screenshots folder gone");
      return *screenshots;
    };
    s.refresh_policy = [this](const tracker::SyncContext&, tracker::AppUsagePolicy& p) {
      ++refreshes;
      auto sw = p.get();
      sw.enabled = refresh_enables;
      p.set(sw);
    };
    s.drain_app_usage = [this](const StageBuffer&, const tracker::SyncContext&) {
      ++usage_runs;
      return tracker::DrainCounts{};
    };
    return s;
  }
};

TEST_F(SyncLoopTest, FailingDrainsBackOffOneThreeThenSevenTicks) {
  Script script;
  script.segments.reset();
  auto a = args();
  auto stages = script.stages();
  SyncCounters counters;
  std::vector<int> working;
  for (int tick = 1; tick <= 32; ++tick) {
    if (run_sync_tick(counters, a, stages)) working.push_back(tick);
  }
  EXPECT_EQ(working, (std::vector<int>{1, 3, 7, 15, 23, 31}));
  EXPECT_EQ(counters.consecutive_failures, 3u);
  // Nothing at all runs on a skipped tick.
  EXPECT_EQ(script.screenshot_runs, 6);
  EXPECT_EQ(script.usage_runs, 6);

  // A success ends the series: every tick works again.
  while (counters.skip_ticks > 0) run_sync_tick(counters, a, stages);
  script.segments = tracker::DrainCounts{0, 2, 2};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run_sync_tick(counters, a, stages));
  EXPECT_EQ(counters.consecutive_failures, 0u);
  EXPECT_EQ(counters.skip_ticks, 0u);
}

TEST_F(SyncLoopTest, TheDrainOutcomeIsWrittenIntoTheStatus) {
  Script script;
  auto a = args();
  auto stages = script.stages();
  SyncCounters counters;

  script.segments = tracker::DrainCounts{3, 0, 0};
  run_sync_tick(counters, a, stages);
  auto s = status();
  EXPECT_EQ(s.sync_state, tracker::SyncState::Synced);
  EXPECT_EQ(s.last_sync_uploaded, 3u);
  ASSERT_TRUE(s.last_sync_at);
  EXPECT_LT(std::chrono::abs(*s.last_sync_at - time_text::Clock::now()), 5s);
  EXPECT_NE(
      log_text().find("INFO  pelmitrax_desktop_agent_lib::tracker] sync: 3 uploaded, 0 pending\n"),
      std::string::npos);

  script.segments.reset();
  script.error = "database is locked";
  run_sync_tick(counters, a, stages);
  auto after_error = status();
  EXPECT_EQ(after_error.sync_state, tracker::SyncState::Offline);
  EXPECT_EQ(after_error.last_error, "sync: database is locked");
  EXPECT_EQ(after_error.last_sync_at, s.last_sync_at);
  EXPECT_EQ(after_error.last_sync_uploaded, 3u);
  EXPECT_NE(
      log_text().find(
          "ERROR pelmitrax_desktop_agent_lib::tracker] sync drain failed: database is locked\n"),
      std::string::npos);
  counters.skip_ticks = 0;

  script.segments = tracker::DrainCounts{1, 2, 4};
  run_sync_tick(counters, a, stages);
  s = status();
  EXPECT_EQ(s.sync_state, tracker::SyncState::Offline);
  EXPECT_EQ(s.last_sync_failed, 2u);
  EXPECT_EQ(s.pending_count, 4u);
  EXPECT_EQ(counters.skip_ticks, 0u);
  EXPECT_NE(
      log_text().find(
          "WARN  pelmitrax_desktop_agent_lib::tracker] sync: 1 uploaded, 2 failed, 4 pending\n"),
      std::string::npos);

  script.segments = tracker::DrainCounts{0, 0, 7};
  run_sync_tick(counters, a, stages);
  EXPECT_EQ(status().sync_state, tracker::SyncState::Pending);

  script.segments = tracker::DrainCounts{0, 0, 0};
  run_sync_tick(counters, a, stages);
  s = status();
  EXPECT_EQ(s.sync_state, tracker::SyncState::Synced);
  EXPECT_EQ(s.pending_count, 0u);
  EXPECT_EQ(s.last_sync_uploaded, 0u);
  // A success leaves the last error in place.
  EXPECT_EQ(s.last_error, "sync: database is locked");
}

TEST_F(SyncLoopTest, ThePolicyIsRefreshedOnWorkingTicksOneTwentyOneFortyOne) {
  Script script;
  auto a = args();
  auto stages = script.stages();
  SyncCounters counters;
  std::vector<int> refreshed_on;
  for (int tick = 1; tick <= 45; ++tick) {
    int before = script.refreshes;
    run_sync_tick(counters, a, stages);
    if (script.refreshes > before) refreshed_on.push_back(tick);
  }
  EXPECT_EQ(refreshed_on, (std::vector<int>{1, 21, 41}));

  // Skipped ticks do not count toward the next refresh.
  SyncCounters fresh;
  script.refreshes = 0;
  run_sync_tick(fresh, a, stages);
  fresh.skip_ticks = 5;
  for (int i = 0; i < 5 + 19; ++i) run_sync_tick(fresh, a, stages);
  EXPECT_EQ(script.refreshes, 1);
  run_sync_tick(fresh, a, stages);
  EXPECT_EQ(script.refreshes, 2);
}

TEST_F(SyncLoopTest, LaterStagesRunWhenTheDrainFailsAndUsageFollowsThePolicy) {
  Script script;
  script.segments.reset();
  script.refresh_enables = false;
  auto a = args();
  auto stages = script.stages();
  SyncCounters counters;
  run_sync_tick(counters, a, stages);
  EXPECT_EQ(script.screenshot_runs, 1);
  EXPECT_EQ(script.refreshes, 1);
  EXPECT_EQ(script.usage_runs, 0);

  // A refresh that turns usage on resumes the uploads on the same tick.
  script.segments = tracker::DrainCounts{};
  script.refresh_enables = true;
  counters = SyncCounters{};
  run_sync_tick(counters, a, stages);
  EXPECT_EQ(script.usage_runs, 1);
}

TEST_F(SyncLoopTest, TheNotifierHearsOfUploadedScreenshotsOnly) {
  std::vector<std::uint32_t> heard;
  notifier->set([&heard](std::uint32_t n) { heard.push_back(n); });
  Script script;
  auto a = args();
  auto stages = script.stages();
  SyncCounters counters;
  script.screenshots = tracker::DrainCounts{2, 1, 0};
  run_sync_tick(counters, a, stages);
  script.screenshots = tracker::DrainCounts{0, 3, 3};
  run_sync_tick(counters, a, stages);
  script.screenshots = tracker::DrainCounts{0, 0, 0};
  run_sync_tick(counters, a, stages);
  script.screenshots.reset();
  run_sync_tick(counters, a, stages);
  EXPECT_EQ(heard, (std::vector<std::uint32_t>{2}));
  auto log = log_text();
  EXPECT_NE(log.find("] screenshot sync: 2 uploaded, 1 failed, 0 pending\n"), std::string::npos);
  EXPECT_NE(log.find("] screenshot sync: 0 uploaded, 3 failed, 3 pending\n"), std::string::npos);
  EXPECT_NE(log.find("WARN  pelmitrax_desktop_agent_lib::tracker] screenshot drain failed: "
                     "screenshots folder gone\n"),
            std::string::npos);
  EXPECT_EQ(status().sync_state, tracker::SyncState::Synced);
}

TEST_F(SyncLoopTest, TheRealStagesUploadOnePeriodAfterTheStart) {
  exec(
      "INSERT INTO pending_segments (id, started_at, ended_at, app_name, duration_seconds, "
      "workspace_id)"
      " VALUES ('s1', 1767258000, 1767258300, 'Editor', 300, 'ws-1')");
  exec(
      "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, ended_at, "
      "app_name)"
      " VALUES ('u1', 'ws-1', 'k1', 1767258000, 1767258300, 'Editor')");
  auto started = std::chrono::steady_clock::now();
  std::thread task(
      [a = args()]() mutable { sync_loop(std::move(a), 300ms, default_sync_stages()); });
  ASSERT_TRUE(service.wait_for_requests(1, "POST /app-usage", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
  auto order = service.requests();
  ASSERT_GE(order.size(), 3u);
  EXPECT_TRUE(fake::matches_endpoint(order[0], "POST /time-entries"));
  EXPECT_TRUE(fake::matches_endpoint(order[1], "GET /app-usage/settings"));
  EXPECT_TRUE(fake::matches_endpoint(order[2], "POST /app-usage"));

  stop->send(true);
  auto stopping = std::chrono::steady_clock::now();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  auto s = status();
  EXPECT_EQ(s.sync_state, tracker::SyncState::Synced);
  EXPECT_EQ(s.last_sync_uploaded, 1u);
  EXPECT_EQ(queue::count_pending_segments(conn(), "ws-1"), 0u);
  auto log = log_text();
  EXPECT_NE(log.find("DEBUG pelmitrax_desktop_agent_lib::tracker] sync loop exited\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO  pelmitrax_desktop_agent_lib::tracker] app usage sync: 1 uploaded, 0 "
                     "failed, 0 pending\n"),
            std::string::npos);
}

TEST_F(SyncLoopTest, AStopDuringABackOffEndsTheTaskAtOnce) {
  exec(
      "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id)"
      " VALUES ('s1', 1, 2, 1, 'ws-1')");
  exec(
      "CREATE TEMP TRIGGER keep BEFORE DELETE ON pending_segments"
      " BEGIN SELECT RAISE(FAIL, 'disk said no'); END");
  std::thread task(
      [a = args()]() mutable { sync_loop(std::move(a), 100ms, default_sync_stages()); });
  ASSERT_TRUE(agent::test::wait_until(
      [&] { return status().sync_state == tracker::SyncState::Offline; }, 5s));
  EXPECT_EQ(status().last_error, "sync: disk said no");
  stop->send(false);  // a change to false is not a stop
  std::this_thread::sleep_for(150ms);
  stop->send(true);
  auto stopping = std::chrono::steady_clock::now();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
}

TEST_F(SyncLoopTest, ThePeriodComesFromTheArguments) {
  // A stop before the first period ends the task with nothing uploaded.
  exec(
      "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id)"
      " VALUES ('s1', 1, 2, 1, 'ws-1')");
  auto a = args();
  a.period_seconds = 10;
  std::thread task([a = std::move(a)]() mutable { sync_loop(std::move(a)); });
  std::this_thread::sleep_for(100ms);
  stop->send(true);
  task.join();
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace agent::sync
