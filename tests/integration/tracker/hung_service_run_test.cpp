// A whole tracking run against a service that accepts POST /time-entries and never answers:
// sampling, cmd_status and Stop go on while the upload waits, no row is lost, and once the
// service answers again every row arrives once, with the body it was first sent with.
#include <dirent.h>

#include <future>
#include <map>
#include <set>

#include "run_parts.h"
#include "support/held_requests.h"
#include "support/temp_dir.h"
#include "sync/segment_upload.h"
#include "sync/sync_loop.h"
#include "tracker/tracking_commands.h"

namespace agent::tracker::testing {
namespace {

using namespace std::chrono_literals;
using fake::Reply;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class HungServiceRun : public TrackerFixture {
 protected:
  ~HungServiceRun() override { stop_tracking(tracker_, parts()); }

  RunParts parts() {
    RunParts p = recorded_.parts();
    // The real upload loop, ticking often so that its first drain starts at once.
    p.spawn_upload = [](UploadTaskArgs a) {
      return std::thread([a = std::move(a)]() mutable {
        sync::sync_loop(std::move(a), 20ms, sync::default_sync_stages());
      });
    };
    // The final flush with a short timeout: the test waits it out once.
    p.drain_segments = [](rt::Guarded<queue::LocalBuffer>& b, SyncContext s) {
      s.request_timeout = 2s;
      return sync::drain_pending_segments(b, s);
    };
    return p;
  }
  RunSources sources() {
    settings::AgentSettings s;
    s.api_base_url = service_.base_url();
    s.workspace_id = "ws-1";
    return RunSources{[s] { return s; }, [] { return std::optional<std::string>("pmx_token"); }};
  }
  void queue_row(const std::string& id, int created) {
    tracker_.buffer->lock()
        ->connection
        .prepare(
            "INSERT INTO pending_segments (id, started_at, ended_at, app_name, duration_seconds,"
            " workspace_id, created_at) VALUES (?1, 1767258000, 1767258300, 'Editor', 300, 'ws-1', "
            "?2)")
        .bind(1, id)
        .bind(2, static_cast<std::int64_t>(created))
        .run();
  }
  std::map<std::string, std::int64_t> attempts() {
    std::map<std::string, std::int64_t> out;
    for (auto& r : table("pending_segments")) out[*r["id"]] = std::stoll(*r["attempt_count"]);
    return out;
  }
  // The bodies sent so far, by row.
  std::map<std::string, std::vector<std::string>> bodies() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : service_.requests_to("POST /time-entries"))
      out[r.json()["sourceRef"]].push_back(r.body);
    return out;
  }

  agent::test::NoProxyEnv proxies_;
  fake::FakeService service_;
  RecordedParts recorded_;
};

TEST_F(HungServiceRun, SamplingStatusAndStopGoOnAndEveryRowArrivesOnceAfterwards) {
  queue_row("r1", 1);
  queue_row("r2", 2);
  queue_row("r3", 3);
  auto held = std::make_unique<sync::test::HeldRequests>(service_, "POST /time-entries");
  start_tracking(tracker_, sources(), parts());
  recorded_.probe->push({10, "Editor", "a.txt"});
  recorded_.gate.tick();
  ASSERT_TRUE(held->wait_for(1)) << "the upload never sent r1";

  // While r1 waits for its answer: a window switch closes a segment and it is written.
  recorded_.probe->push({40, "Browser", "docs", 100000});  // idle: closes the bucket, opens none
  recorded_.gate.tick();
  ASSERT_FALSE(HasFatalFailure()) << "the sampling tick waited for the upload";
  auto rows = table("pending_segments");
  ASSERT_EQ(rows.size(), 4u) << "the closed segment was not written while the upload waited";
  const std::string closed_id = *rows[3]["id"];
  EXPECT_EQ(rows[3]["app_name"], "Editor");
  EXPECT_EQ(rows[3]["duration_seconds"], "30");

  // cmd_status answers with the real count, many times over, on threads that come back.
  AppState app{std::make_shared<Tracker>(tracker_)};
  rt::WorkerPool pool;
  const std::size_t threads_before = thread_count();
  for (int poll = 0; poll < 20; ++poll) {
    std::promise<nlohmann::ordered_json> answer;
    auto answered = answer.get_future();
    pool.spawn([&] { answer.set_value(cmd_status(app)); });
    ASSERT_EQ(answered.wait_for(30s), std::future_status::ready)
        << "cmd_status waited, poll " << poll;
    EXPECT_EQ(answered.get()["pending_count"], 4) << poll;
  }
  // A worker may be spawned before the last one is back in the pool; a thread per poll would
  // be 20 more.
  EXPECT_LE(thread_count(), threads_before + 8) << "threads piled up behind the status";
  EXPECT_EQ(attempts(),
            (std::map<std::string, std::int64_t>{{"r1", 0}, {"r2", 0}, {"r3", 0}, {closed_id, 0}}))
      << "all of the above happened while r1 was still waiting";
  EXPECT_EQ(held->held(), 1u);

  // Stop: r1 ends without an answer, the upload ends there, and the final flush ends at its
  // own first request that gets no answer. Every row stays on disk.
  auto stopping = std::async(std::launch::async, [&] { stop_tracking(tracker_, parts()); });
  ASSERT_TRUE(test::wait_until([&] { return !tracker_.state->lock()->status.running; }, 30s));
  held->release(Reply::drop(), Reply::hang());
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(attempts(),
            (std::map<std::string, std::int64_t>{{"r1", 2}, {"r2", 0}, {"r3", 0}, {closed_id, 0}}));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u) << "only r1 was ever sent";
  ASSERT_EQ(sent["r1"].size(), 2u);
  auto status = tracker_.state->lock()->status;
  EXPECT_EQ(status.sync_state, SyncState::Offline);
  EXPECT_EQ(status.last_sync_failed, 1u);
  EXPECT_EQ(status.pending_count, 4u);

  // The service answers again: the next run delivers every row once.
  held.reset();
  service_.reset_replies();
  start_tracking(tracker_, sources(), parts());
  stop_tracking(tracker_, parts());
  EXPECT_TRUE(table("pending_segments").empty());
  sent = bodies();
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent["r1"].size(), 3u);
  for (const auto& id : {"r2", "r3"}) EXPECT_EQ(sent[id].size(), 1u) << id;
  EXPECT_EQ(sent[closed_id].size(), 1u);
  for (const auto& [id, all] : sent) {
    for (const auto& body : all) EXPECT_EQ(body, all.front()) << id;
  }
}

}  // namespace
}  // namespace agent::tracker::testing
