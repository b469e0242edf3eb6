// A tracking run with the upload task and the final flush of this unit plugged in: what is
// queued when the run stops reaches the service, or stays on disk with the status saying why.
#include "core/error.h"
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

}  // namespace
}  // namespace agent::sync
