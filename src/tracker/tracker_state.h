// The tracker's shared record and the per-run records of a tracking run. TrackerState lives
// behind Tracker.state; lock it before Tracker.buffer, never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime.h"
#include "core/time_text.h"
#include "tracker/usage_bucket.h"

namespace agent::tracker {

enum class SyncState { Idle, Synced, Pending, Offline };

const char* sync_state_text(SyncState state);

struct TrackerStatus {
  bool running = false;
  std::optional<time_text::TimePoint> started_at;
  std::optional<std::string> current_app;
  std::optional<std::string> current_window;
  std::uint64_t idle_seconds = 0;
  bool is_idle = false;
  std::uint32_t pending_count = 0;
  std::optional<time_text::TimePoint> last_sync_at;
  std::uint32_t last_sync_uploaded = 0;
  std::uint32_t last_sync_failed = 0;
  std::optional<std::string> last_error;
  SyncState sync_state = SyncState::Idle;
  // Queue rows held in memory because the database refused them (TrackerState.unsaved).
  std::uint32_t unsaved_count = 0;
};

// The JSON object of cmd_status, keys in declared order.
std::string tracker_status_json(const TrackerStatus& status);

struct Assignment {
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> description;
  bool billable = false;
};

// Queue rows whose INSERT failed (a full disk, a database another program keeps locked),
// held until a later write gets through. Each table keeps its own order, so created_at
// still follows the order in which the segments closed.
struct UnsavedSegment {
  std::string workspace_id;
  Assignment assignment;
  ClosedSegment segment;
};
struct UnsavedUsageRow {
  std::string workspace_id;
  Assignment assignment;
  ClosedSegment segment;
  AppUsageRow row;
};

// More than a day of segments at the default 10 s period; a few megabytes at most.
inline constexpr std::size_t kMaxUnsavedRows = 10000;

struct UnsavedRows {
  std::deque<UnsavedSegment> segments;
  std::deque<UnsavedUsageRow> usage;
  std::size_t limit = kMaxUnsavedRows;  // per table; beyond it the oldest row is dropped
  // The last_error text a failed segment write set, for the write that clears it.
  std::optional<std::string> shown_error;
  std::size_t size() const { return segments.size() + usage.size(); }
};

// The time by which a stopping run's requests must be done. Unset while the run lasts;
// stop_tracking sets it before it signals the stop, so a request in flight in any task of the
// run, and the final flush after them, end by then whatever the service does.
class StopDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  void set(TimePoint at) { at_.store(at.time_since_epoch().count()); }
  std::optional<TimePoint> get() const {
    const auto at = at_.load();
    if (at == kUnset) return std::nullopt;
    return TimePoint(TimePoint::duration(at));
  }

 private:
  static constexpr TimePoint::rep kUnset = std::numeric_limits<TimePoint::rep>::max();
  std::atomic<TimePoint::rep> at_{kUnset};
};

struct SyncContext {
  std::string api_base_url;
  std::string token;
  std::string workspace_id;
  std::optional<std::string> default_project_id;
  std::chrono::seconds request_timeout{15};
  std::uint64_t batch_size = 50;
  // Shared by every copy of one run's context.
  std::shared_ptr<StopDeadline> stop_deadline = std::make_shared<StopDeadline>();
};

// Shared with the input-listener thread, which only ever adds.
struct InputCounters {
  std::shared_ptr<std::atomic<std::uint64_t>> keystrokes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> mouse_events =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct AppUsageSwitches {
  bool enabled = true;
  bool collect_domains = false;
  bool collect_window_titles = false;
  bool collect_input_activity = false;
};

// One per run: the upload task replaces the switches, the sampling task copies them.
class AppUsagePolicy {
 public:
  AppUsageSwitches get() const {
    std::lock_guard lock(m_);
    return switches_;
  }
  void set(const AppUsageSwitches& s) {
    std::lock_guard lock(m_);
    switches_ = s;
  }

 private:
  mutable std::mutex m_;
  AppUsageSwitches switches_;
};

// The thread of one task of a run. Letting go of a handle detaches its task (which then ends
// on its own through the stop signal) instead of ending the process as std::thread would.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::thread thread) : thread_(std::move(thread)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~TaskHandle() {
    if (thread_.joinable()) thread_.detach();
  }
  // Waits for the task to end. Never call it from the task itself.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

struct TrackerState {
  TrackerStatus status;
  std::optional<std::string> workspace_id;
  Assignment assignment;
  std::optional<SyncContext> sync;
  std::optional<UsageBucket> open_bucket;
  std::optional<InputCounters> input;
  UnsavedRows unsaved;  // outlives a run: the next run or its final flush writes them
  std::shared_ptr<rt::StopSignal> stop_tx = rt::StopSignal::create(false);
  std::optional<TaskHandle> sampling_task, sync_task, screenshot_task;
};

}  // namespace agent::tracker
