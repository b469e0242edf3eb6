// A tracking run with the upload task and the final flush of this unit plugged in: what is
// queued when the run stops reaches the service, or stays on disk with the status saying why.
#include <future>
#include <map>
#include <mutex>

#include "core/error.h"
#include "support/held_requests.h"
#include "support/process.h"
#include "sync/segment_upload.h"
#include "sync/sync_loop.h"
#include "sync_fixture.h"
#include "tracker/tracking_run.h"

namespace agent::sync {
namespace {

using namespace std::chrono_literals;

class RunFlushTest : public test::SyncFixture {
 protected:
  tracker::Tracker tracker_ =
      tracker::make_tracker(queue::LocalBuffer{std::move(db), dir.path() / "shots"});

  // A window nobody uses, and a listener that counts nothing.
  struct BlankProbe : x11::WindowProbe {
    x11::ActiveWindowSample sample(std::uint64_t) override {
      x11::ActiveWindowSample s;
      s.captured_at = time_text::Clock::now();
      return s;
    }
  };
  struct NoListener : x11::InputListener {
    void start(x11::SharedCounter, x11::SharedCounter) override {}
  };

  static tracker::RunParts parts() {
    tracker::RunParts p;
    p.probe = std::make_shared<BlankProbe>();
    p.listener = std::make_shared<NoListener>();
    // Sampling never ticks here: it only waits for the stop.
    p.sampling_waiter = [](std::uint64_t) {
      return [](rt::StopReceiver& stop) {
        while (!stop.wait_changed_until(rt::SteadyClock::now() + 1h)) {
        }
        stop.take_changed();
        return rt::Woke::Stop;
      };
    };
    p.spawn_upload = [](tracker::UploadTaskArgs args) { return spawn_sync_loop(std::move(args)); };
    // No screenshots here: a task that only waits for the stop.
    p.spawn_screenshots = [](tracker::ScreenshotTaskArgs args) {
      return std::thread([stop = args.stop]() mutable {
        while (!stop.value()) stop.wait_changed_until(rt::SteadyClock::now() + 1h);
      });
    };
    p.drain_segments = drain_pending_segments;
    return p;
  }

  tracker::RunSources sources(std::string base) {
    settings::AgentSettings s;
    s.api_base_url = std::move(base);
    s.workspace_id = "ws-1";
    s.sync_interval_seconds = 3600;
    return {[s] { return s; }, [] { return std::optional<std::string>("pmx_token"); }};
  }

  void queue_segment(const std::string& id) {
    tracker_.buffer->lock()->connection.exec(
        "INSERT INTO pending_segments (id, started_at, ended_at, app_name, duration_seconds, "
        "workspace_id)"
        " VALUES ('" +
        id + "', 1767258000, 1767258300, 'Editor', 300, 'ws-1')");
  }
  std::int64_t queued() {
    auto buffer = tracker_.buffer->lock();
    auto st = buffer->connection.prepare("SELECT COUNT(*) FROM pending_segments");
    st.step();
    return st.column_int64(0);
  }
  tracker::TrackerStatus status() { return tracker_.state->lock()->status; }
};

TEST_F(RunFlushTest, StoppingFlushesTheQueueToTheService) {
  auto p = parts();
  tracker::start_tracking(tracker_, sources(service.base_url()), p);
  queue_segment("s1");
  queue_segment("s2");
  tracker::stop_tracking(tracker_, p);
  EXPECT_EQ(service.requests_to("POST /time-entries").size(), 2u);
  EXPECT_EQ(queued(), 0);
  auto s = status();
  EXPECT_EQ(s.sync_state, tracker::SyncState::Synced);
  EXPECT_EQ(s.last_sync_uploaded, 2u);
  EXPECT_EQ(s.pending_count, 0u);
  EXPECT_NE(log_text().find("final flush: 2 uploaded, 0 pending"), std::string::npos);
}

TEST_F(RunFlushTest, AFlushThatCannotReachTheServiceKeepsTheRows) {
  auto p = parts();
  service.set_reply("POST /time-entries", fake::Reply::drop());
  tracker::start_tracking(tracker_, sources(service.base_url()), p);
  queue_segment("s1");
  tracker::stop_tracking(tracker_, p);
  EXPECT_EQ(queued(), 1);
  auto s = status();
  EXPECT_EQ(s.sync_state, tracker::SyncState::Offline);
  EXPECT_EQ(s.last_sync_failed, 1u);
  EXPECT_EQ(s.pending_count, 1u);
}

TEST_F(RunFlushTest, AFailedFlushIsReportedInTheStatus) {
  auto p = parts();
  tracker::start_tracking(tracker_, sources(service.base_url()), p);
  queue_segment("s1");
  tracker_.buffer->lock()->connection.exec(
      "CREATE TEMP TRIGGER keep BEFORE DELETE ON pending_segments"
      " BEGIN SELECT RAISE(FAIL, 'disk said no'); END");
  tracker::stop_tracking(tracker_, p);
  auto s = status();
  EXPECT_EQ(s.sync_state, tracker::SyncState::Offline);
  EXPECT_EQ(s.last_error, "sync: disk said no");
  EXPECT_NE(log_text().find("final flush failed, rows kept on disk: disk said no"),
            std::string::npos);
  EXPECT_EQ(queued(), 1);
}

// The service as it dedupes: a sourceRef it holds already answers 409. Counts what it stored.
struct DedupingService {
  std::mutex mu;
  std::map<std::string, int> stored;
  std::chrono::milliseconds delay{0};

  void install(fake::FakeService& service) {
    service.set_handler("POST /time-entries", [this](const fake::RecordedRequest& r) {
      std::lock_guard lock(mu);
      const std::string ref = r.json()["sourceRef"];
      // Stored on receipt: an answer the agent gives up on may still have been taken.
      if (stored[ref]++ > 0) return fake::Reply::status_only(409).after(delay);
      return fake::Reply::json(201, {{"id", "te-" + ref}}).after(delay);
    });
  }
  std::map<std::string, int> copy() {
    std::lock_guard lock(mu);
    return stored;
  }
};

TEST_F(RunFlushTest, AFlushAgainstASlowServiceEndsAtTheStopDeadlineAndTheRestFollowsOnce) {
  constexpr int kRows = 30;
  for (int i = 0; i < kRows; ++i) queue_segment("s" + std::to_string(100 + i));
  DedupingService dedup;
  dedup.delay = 2s;
  dedup.install(service);
  auto p = parts();
  tracker::start_tracking(tracker_, sources(service.base_url()), p);
  const auto stopping = std::chrono::steady_clock::now();
  tracker::stop_tracking(tracker_, p);
  // Thirty answers of 2 s would take a minute; the stop has ten seconds (and some slack).
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
  const std::int64_t left = queued();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, kRows);
  auto s = status();
  EXPECT_EQ(s.pending_count, static_cast<std::uint32_t>(left));
  EXPECT_EQ(s.last_sync_failed, 0u) << "a row given up at the deadline is not a failed row";
  EXPECT_EQ(s.sync_state, tracker::SyncState::Pending);
  EXPECT_NE(log_text().find("WARN  pelmitrax_desktop_agent_lib::tracker] final flush ended at "
                            "the stop deadline, " +
                            std::to_string(left) + " rows kept on disk"),
            std::string::npos)
      << log_text();
  {
    auto buffer = tracker_.buffer->lock();
    EXPECT_EQ(agent::test::scalar(buffer->connection,
                                  "SELECT COUNT(*) FROM pending_segments WHERE attempt_count > 0"),
              0);
  }

  // The next run, against a quick service, sends the rest; the service holds each row once.
  {
    std::lock_guard lock(dedup.mu);
    dedup.delay = 0ms;
  }
  tracker::start_tracking(tracker_, sources(service.base_url()), p);
  tracker::stop_tracking(tracker_, p);
  EXPECT_EQ(queued(), 0);
  auto stored = dedup.copy();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kRows));
  std::size_t resent = 0;
  for (const auto& [ref, times] : stored) resent += times > 1;
  // At most the one request in flight at the deadline went out twice, and its resend was a 409.
  EXPECT_LE(resent, 1u);
}

TEST_F(RunFlushTest, AHungRequestInFlightAtTheStopEndsAtTheDeadlineWithTheFlushAfterIt) {
  queue_segment("s1");
  queue_segment("s2");
  test::HeldRequests held(service, "POST /time-entries");
  auto p = parts();
  // The upload task ticks at once, so that its first request is in flight when the stop comes.
  p.spawn_upload = [](tracker::UploadTaskArgs a) {
    return std::thread(
        [a = std::move(a)]() mutable { sync_loop(std::move(a), 20ms, default_sync_stages()); });
  };
  tracker::start_tracking(tracker_, sources(service.base_url()), p);
  ASSERT_TRUE(held.wait_for(1));
  const auto stopping = std::chrono::steady_clock::now();
  tracker::stop_tracking(tracker_, p);
  // Its client allows 15 s, and the flush's another 15 s: the stop takes its ten.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
  EXPECT_EQ(queued(), 2);
  {
    auto buffer = tracker_.buffer->lock();
    EXPECT_EQ(agent::test::scalar(buffer->connection,
                                  "SELECT COUNT(*) FROM pending_segments WHERE attempt_count > 0"),
              0)
        << "a request given up at the stop is no failure of its row";
  }
  held.release(fake::Reply::drop(), fake::Reply::json(201, {{"id", "e"}}));
  tracker::start_tracking(tracker_, sources(service.base_url()), p);
  tracker::stop_tracking(tracker_, p);
  EXPECT_EQ(queued(), 0);
}

}  // namespace
}  // namespace agent::sync
