// The screenshot task of a tracking run: at the period of the workspace's screenshot policy
// it captures the monitors, encodes them, and queues each as a JPEG file in the screenshots
// folder plus a pending_screenshots row. Runs on its own thread; never takes TrackerState,
// takes LocalBuffer only for the file writes and inserts of one tick.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "queue/local_buffer.h"
#include "screenshot/capture_encode.h"
#include "settings/settings.h"
#include "tracker/screenshot_config.h"
#include "tracker/tracking_run.h"
#include "x11/screen_capture.h"
#include "x11/window_probe.h"

namespace agent::tracker {

inline constexpr std::uint64_t SCREENSHOT_MIN_INTERVAL_SECONDS = 60;
inline constexpr std::uint32_t SCREENSHOT_POLICY_REFRESH_TICKS = 6;
// The exclusion test's probe only reads names; its idle threshold does not matter.
inline constexpr std::uint64_t kExclusionProbeIdleThreshold = 300;

inline constexpr const char* kMonitorListFailed = "failed to read the monitor list";
inline constexpr const char* kNoMonitors = "no monitors detected";
inline constexpr const char* kNoPrimaryMonitor = "no primary monitor found";
// The permission guess is made only when the server refused every capture; any other cause
// (a screen format the agent cannot convert, a server gone) is named by the monitors' warnings.
inline constexpr const char* kAllCapturesFailed =
    "all monitor captures failed (likely permission denied)";
inline constexpr const char* kAllCapturesFailedNotRefused = "all monitor captures failed";

// The loop's working policy: the local settings until the service's policy is first read.
struct ScreenshotPolicy {
  bool enabled = false;
  std::uint64_t interval_seconds = SCREENSHOT_MIN_INTERVAL_SECONDS;
  bool all_monitors = true;
  bool only_while_timer_running = true;
  std::uint8_t jpeg_quality = 70;
  bool blur = false;
  std::vector<std::string> excluded_apps;
};

inline std::uint64_t floored_interval(std::uint64_t seconds) {
  return seconds < SCREENSHOT_MIN_INTERVAL_SECONDS ? SCREENSHOT_MIN_INTERVAL_SECONDS : seconds;
}

ScreenshotPolicy policy_from_settings(const settings::AgentSettings& settings);
// Every field from the service's record (the interval floored).
ScreenshotPolicy policy_from_config(const AgentScreenshotConfig& config);

// Captures and encodes the monitors the policy asks for, in list order. Throws agent::Error
// (the tick's capture error) when nothing was captured. A failed monitor's warning and the
// tick's capture error are logged with their whole chain of causes.
std::vector<screenshot::CapturedScreenshot> capture_monitors(x11::ScreenCapture& capture,
                                                             const ScreenshotPolicy& policy,
                                                             time_text::TimePoint captured_at);

// Writes "{id}.jpg" into the screenshots folder and inserts its row. Throws agent::Error
// ("writing screenshot {path}" or SQLite's message); a file whose row could not be inserted
// is removed again. Call with the LocalBuffer lock held.
void enqueue_screenshot(queue::LocalBuffer& buffer, const std::string& workspace_id,
                        const screenshot::CapturedScreenshot& shot);

// The loop's parts, every one required: the service's policy read (the upload unit's), the
// window probe of the exclusion rule, the screen capture and the timer.
struct ScreenshotParts {
  std::function<AgentScreenshotConfig(const SyncContext&)> fetch_config;
  std::shared_ptr<x11::WindowProbe> probe;
  std::shared_ptr<x11::ScreenCapture> capture;
  // A timer of that period whose first tick has already been taken: the waiter's first tick
  // comes one period later; missed ticks are skipped.
  std::function<rt::TickWaiter(std::uint64_t period_seconds)> make_timer;
};

// The task body; returns when the stop signal reads true. No failure ends it.
void screenshot_loop(ScreenshotTaskArgs args, const ScreenshotParts& parts);

// A thread running screenshot_loop: with the parts bound, the shape RunParts::spawn_screenshots
// expects.
std::thread spawn_screenshot_task(ScreenshotTaskArgs args, ScreenshotParts parts);

}  // namespace agent::tracker
