// Test parts for a tracking run: ticks on demand, recorded upload and screenshot tasks and a
// scripted final drain.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/process.h"
#include "tracker/tracking_run.h"
#include "tracking_fixture.h"

namespace agent::tracker::testing {

// Lets the sampling loop tick only when the test says so.
class TickGate {
 public:
  // Runs one tick and returns once the loop is waiting again, so the tick is complete.
  void tick() {
    ASSERT_TRUE(test::wait_until([&] { return waits_ > 0; })) << "the loop never waited";
    int before = waits_;
    {
      std::lock_guard lock(m_);
      ++pending_;
    }
    ASSERT_TRUE(test::wait_until([&] { return waits_ > before; })) << "the tick did not end";
  }
  rt::TickWaiter waiter() {
    return [this](rt::StopReceiver& stop) {
      ++waits_;
      while (true) {
        {
          std::lock_guard lock(m_);
          if (pending_ > 0) {
            --pending_;
            return rt::Woke::Tick;
          }
        }
        if (stop.take_changed()) return rt::Woke::Stop;
        stop.wait_changed_until(rt::SteadyClock::now() + std::chrono::milliseconds(2));
      }
    };
  }
  void reset() { waits_ = 0; }  // a new run's loop

 private:
  std::mutex m_;
  int pending_ = 0;
  std::atomic<int> waits_{0};
};

// A task that runs until its stop signal reads true.
inline std::thread task_until_stopped(rt::StopReceiver stop, std::atomic<int>& ended) {
  return std::thread([stop, &ended]() mutable {
    while (!stop.value()) stop.wait_changed_until(rt::SteadyClock::now() + std::chrono::seconds(1));
    ++ended;
  });
}

struct RecordedParts {
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  TickGate gate;
  std::vector<std::uint64_t> sampling_periods;
  std::vector<UploadTaskArgs> uploads;
  std::vector<ScreenshotTaskArgs> screenshots;
  std::atomic<int> tasks_ended{0};
  // The final flush's drain; by default one that finds nothing to send.
  std::function<DrainCounts(rt::Guarded<queue::LocalBuffer>&, const SyncContext&)> drain =
      [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) { return DrainCounts{}; };

  RunParts parts() {
    RunParts p;
    p.probe = probe;
    p.listener = listener;
    p.sampling_waiter = [this](std::uint64_t period) {
      sampling_periods.push_back(period);
      gate.reset();
      return gate.waiter();
    };
    p.spawn_upload = [this](UploadTaskArgs a) {
      uploads.push_back(a);
      return task_until_stopped(a.stop, tasks_ended);
    };
    p.spawn_screenshots = [this](ScreenshotTaskArgs a) {
      screenshots.push_back(a);
      return task_until_stopped(a.stop, tasks_ended);
    };
    p.drain_segments = drain;
    return p;
  }
};

}  // namespace agent::tracker::testing
