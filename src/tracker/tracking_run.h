// Starting and ending a tracking run: the span in which the sampling, upload and screenshot
// tasks run. Called from command tasks and the tray (worker threads, never the main loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/runtime.h"
#include "queue/local_buffer.h"
#include "settings/settings.h"
#include "tracker/tracker.h"
#include "tracker/tracker_state.h"
#include "x11/input_listener.h"
#include "x11/window_probe.h"

namespace agent::tracker {

inline constexpr const char* kNoTokenText =
    "no token configured \xE2\x80\x94 set one in Settings first";
inline constexpr const char* kNoWorkspaceText =
    "workspace_id not configured \xE2\x80\x94 pair the agent first";

// What the upload task is handed.
struct UploadTaskArgs {
  SyncContext sync;
  std::uint64_t period_seconds = 15;
  rt::StopReceiver stop;
  std::shared_ptr<rt::Guarded<queue::LocalBuffer>> buffer;
  std::shared_ptr<rt::Guarded<TrackerState>> state;
  std::shared_ptr<rt::OnceSlot<ScreenshotNotifier>> screenshot_notifier;
  std::shared_ptr<AppUsagePolicy> policy;
};

// What the screenshot task is handed.
struct ScreenshotTaskArgs {
  std::string workspace_id;
  settings::AgentSettings settings;
  SyncContext sync;
  std::shared_ptr<rt::Guarded<queue::LocalBuffer>> buffer;
  std::shared_ptr<std::atomic<bool>> active;
  rt::StopReceiver stop;
};

// How long a stop may take from its start to the end of its final flush, the in-flight
// requests of the run's tasks included; what is not sent by then stays on disk for the next run.
// A session manager that ends the session gives a program little more than this.
inline constexpr std::chrono::seconds kStopBudget{10};

// Why a drain of a queue ended before it had tried every row of its batch.
enum class DrainEnd {
  Batch,        // every row of the batch was tried
  Unanswered,   // a request got no answer: the next would only wait out the same timeout
  Credentials,  // 401 or 403: every later row would be refused alike
  Throttled,    // 429 or 503: the service asked to wait (retry_after, when it said how long)
  ServerError,  // another 5xx (or an unfollowed redirect): the service is failing
  Stopped,      // the run is stopping, or its stop deadline came: the rest stays queued
};

// Uploaded, failed and still pending rows of one drain, and how it ended. Rows not tried
// because the drain ended are neither failed nor marked.
struct DrainCounts {
  std::uint32_t uploaded = 0;
  std::uint32_t failed = 0;
  std::uint32_t pending = 0;
  DrainEnd end = DrainEnd::Batch;
  // The refusal that ended it (Credentials, Throttled, ServerError): the row's stored message.
  std::string refusal{};
  std::optional<std::chrono::seconds> retry_after{};  // Throttled only
};

// The parts of a run; every one is required. The running agent's are the X11 probe and
// listener, the interval timer, the upload loop, the screenshot loop and the segment drain;
// tests put in scripted ones.
struct RunParts {
  std::shared_ptr<x11::WindowProbe> probe;
  std::shared_ptr<x11::InputListener> listener;
  // The sampling task's timer for its period.
  std::function<rt::TickWaiter(std::uint64_t period_seconds)> sampling_waiter;
  std::function<std::thread(UploadTaskArgs)> spawn_upload;
  std::function<std::thread(ScreenshotTaskArgs)> spawn_screenshots;
  // One drain of pending_segments (the final flush); it takes the LocalBuffer lock itself,
  // step by step, never across a request. Throws on a failed drain.
  std::function<DrainCounts(rt::Guarded<queue::LocalBuffer>&, const SyncContext&)> drain_segments;
};

// Where a run gets its settings and token: settings.json and the secret store in the agent.
// Both are required.
struct RunSources {
  std::function<settings::AgentSettings()> load_settings;
  std::function<std::optional<std::string>()> read_token;
};

// Starts a run; a running run is left alone. Throws Error with the outermost message of a
// failed settings or token read, kNoTokenText or kNoWorkspaceText; nothing changes then.
// A task that cannot be created (std::system_error) is rethrown once the tasks already
// spawned have been stopped and joined: a failed start changes nothing either.
void start_tracking(const Tracker& tracker, const RunSources& sources, const RunParts& parts);

// Ends the run if one is running: writes the open bucket as a last segment (when at least
// 5 s long), waits for the run's tasks and runs the final flush. Cannot fail.
void stop_tracking(const Tracker& tracker, const RunParts& parts);

// The same with the AppState's tracker, sources and parts (the app sets all three).
void start_tracking(const AppState& app);
void stop_tracking(const AppState& app);

// "offline" when a segment failed, else "synced" when none is pending, else "pending".
SyncState sync_state_after_drain(const DrainCounts& counts);

// The one place a segment drain's outcome (the upload loop's or the final flush's) enters the
// status. A drain that ran: its counts, the time and the sync state, and when the service
// refused the credentials, that refusal as last_error ("sync: HTTP 401 ..."), so the page can
// say why nothing goes through, until a later drain gets a row accepted. A drain that failed
// as a whole (`counts` empty): "sync: {}" with its error as last_error, and "offline"; the
// rest stays, and that error is only ever replaced.
void record_drain_outcome(TrackerStatus& status, const std::optional<DrainCounts>& counts,
                          std::string_view error);

}  // namespace agent::tracker
