#include "tracker/screenshot_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "queue/local_buffer.h"
#include "queue/screenshot_rows.h"
#include "tracker/excluded_apps.h"

namespace agent::tracker {
namespace {

constexpr auto kTarget = log::kTrackerTarget;

// Screen contents are private: the files are readable by their owner only. A write that fails
// part way removes its file again: no row will ever name it, so nothing would send or remove it.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  auto fail = [&](int err) {
    try {
      throw Error(std::strerror(err));
    } catch (...) {
      rethrow_with_context("writing screenshot " + display_path(path));
    }
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno);
  auto fail_and_remove = [&](int err) {
    ::unlink(path.c_str());
    fail(err);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail_and_remove(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // A full disk can show only here (delayed allocation, network file systems).
  if (::close(fd) != 0) fail_and_remove(errno);
}

// Whether the server refused the pixels, anywhere in the error's chain of causes.
bool refused_by_server(const std::exception& e) {
  if (dynamic_cast<const x11::CaptureRefused*>(&e)) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return refused_by_server(inner);
  } catch (...) {
  }
  return false;
}

std::optional<std::string> skip_reason(const ScreenshotPolicy& policy, bool active) {
  if (!policy.enabled) return "screenshot loop: tick skipped (disabled by admin)";
  if (!active) {
    return policy.only_while_timer_running
               ? "screenshot loop: tick skipped (onlyWhileTimerRunning, desktop tracking stopped)"
               : "screenshot loop: tick skipped (desktop tracking stopped)";
  }
  return std::nullopt;
}

// The loop's state between ticks.
struct LoopState {
  ScreenshotPolicy policy;
  std::uint32_t ticks_since_refresh = 0;
  rt::TickWaiter wait;
};

void refresh_policy(LoopState& s, const ScreenshotTaskArgs& args, const ScreenshotParts& parts) {
  AgentScreenshotConfig config;
  try {
    config = parts.fetch_config(args.sync);
  } catch (const std::exception&) {
    return;  // a later failed read keeps the current policy, silently
  }
  ScreenshotPolicy fresh = policy_from_config(config);
  if (fresh.interval_seconds != s.policy.interval_seconds) {
    log::info(kTarget, "screenshot loop: interval changed {}s \xE2\x86\x92 {}s",
              s.policy.interval_seconds, fresh.interval_seconds);
    s.wait = parts.make_timer(fresh.interval_seconds);
  }
  s.policy = std::move(fresh);
}

void tick(LoopState& s, const ScreenshotTaskArgs& args, const ScreenshotParts& parts) {
  if (++s.ticks_since_refresh >= SCREENSHOT_POLICY_REFRESH_TICKS) {
    s.ticks_since_refresh = 0;
    refresh_policy(s, args, parts);
  }
  const ScreenshotPolicy& policy = s.policy;
  if (auto reason = skip_reason(policy, args.active->load())) {
    log::debug(kTarget, "{}", *reason);
    return;
  }
  if (!policy.excluded_apps.empty()) {
    const x11::ActiveWindowSample sample = parts.probe->sample(kExclusionProbeIdleThreshold);
    if (matches_excluded_app(policy.excluded_apps, sample.app_name, sample.window_title)) {
      log::debug(kTarget, "screenshot loop: tick skipped (excluded application)");
      return;
    }
  }
  const time_text::TimePoint captured_at = time_text::Clock::now();
  std::vector<screenshot::CapturedScreenshot> shots;
  try {
    shots = capture_monitors(*parts.capture, policy, captured_at);
  } catch (const std::exception& e) {
    // The whole chain: "failed to capture monitor" alone would never say why.
    log::warn(kTarget, "screenshot loop: capture failed: {}", error_chain(e));
    return;
  }
  auto buffer = args.buffer->lock();
  for (const screenshot::CapturedScreenshot& shot : shots) {
    try {
      enqueue_screenshot(*buffer, args.workspace_id, shot);
    } catch (const std::exception& e) {
      log::error(kTarget, "screenshot enqueue failed: {}", outermost_message(e));
    }
  }
  log::info(kTarget, "screenshot loop: captured {} monitor(s)", shots.size());
}

}  // namespace

ScreenshotPolicy policy_from_settings(const settings::AgentSettings& settings) {
  ScreenshotPolicy p;
  p.enabled = settings.screenshot_enabled;
  p.interval_seconds = floored_interval(settings.screenshot_interval_seconds);
  p.all_monitors = settings.screenshot_all_monitors;
  p.only_while_timer_running = settings.screenshot_only_when_timer_running;
  p.jpeg_quality = settings.screenshot_jpeg_quality;
  p.blur = false;
  return p;
}

ScreenshotPolicy policy_from_config(const AgentScreenshotConfig& config) {
  ScreenshotPolicy p;
  p.enabled = config.enabled;
  p.interval_seconds = floored_interval(config.interval_seconds);
  p.all_monitors = config.capture_all_monitors;
  p.only_while_timer_running = config.only_while_timer_running;
  p.jpeg_quality = config.jpeg_quality;
  p.blur = config.blur;
  p.excluded_apps = config.excluded_apps;
  return p;
}

std::vector<screenshot::CapturedScreenshot> capture_monitors(x11::ScreenCapture& capture,
                                                             const ScreenshotPolicy& policy,
                                                             time_text::TimePoint captured_at) {
  const std::vector<x11::Monitor> monitors =
      with_context(kMonitorListFailed, [&] { return capture.monitors(); });
  std::vector<screenshot::CapturedScreenshot> shots;
  if (!policy.all_monitors) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (!monitors[i].primary) continue;
      shots.push_back(
          screenshot::encode_capture_jpeg(capture, monitors[i], static_cast<std::uint32_t>(i),
                                          policy.jpeg_quality, policy.blur, captured_at));
      return shots;
    }
    throw Error(kNoPrimaryMonitor);
  }
  if (monitors.empty()) throw Error(kNoMonitors);
  bool all_refused = true;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    try {
      shots.push_back(
          screenshot::encode_capture_jpeg(capture, monitors[i], static_cast<std::uint32_t>(i),
                                          policy.jpeg_quality, policy.blur, captured_at));
    } catch (const std::exception& e) {
      all_refused = all_refused && refused_by_server(e);
      log::warn(log::kScreenshotTarget, "screenshot: failed to capture monitor #{} ({}): {}", i,
                monitors[i].name, error_chain(e));
    }
  }
  if (shots.empty()) throw Error(all_refused ? kAllCapturesFailed : kAllCapturesFailedNotRefused);
  return shots;
}

void enqueue_screenshot(queue::LocalBuffer& buffer, const std::string& workspace_id,
                        const screenshot::CapturedScreenshot& shot) {
  // An agent.db removed or replaced under the run is put back before the shot goes in, as the
  // segment writer does.
  queue::restore_database_file(buffer.connection);
  const std::string id = uuid_v7();
  const std::filesystem::path path = buffer.screenshots_dir / (id + ".jpg");
  write_file(path, shot.jpeg);
  try {
    queue::NewScreenshot row;
    row.id = id;
    row.workspace_id = workspace_id;
    row.captured_at = time_text::unix_seconds(shot.captured_at);
    row.monitor_index = shot.monitor_index;
    row.monitor_name = shot.monitor_name;
    row.width_px = shot.width_px;
    row.height_px = shot.height_px;
    row.file_format = "jpeg";
    row.file_path = display_path(path);
    row.file_size_bytes = static_cast<std::int64_t>(shot.jpeg.size());
    row.blurred = shot.blurred;
    queue::insert_screenshot(buffer.connection, row);
  } catch (...) {
    // No row will ever name this file, so nothing would send or remove it later.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw;
  }
}

void screenshot_loop(ScreenshotTaskArgs args, const ScreenshotParts& parts) {
  LoopState s;
  s.policy = policy_from_settings(args.settings);
  try {
    s.policy = policy_from_config(parts.fetch_config(args.sync));
    const ScreenshotPolicy& p = s.policy;
    log::info(kTarget,
              "screenshot loop: server config \xE2\x80\x94 enabled={} interval={}s allMonitors={} "
              "onlyWhileRunning={} quality={} blur={} excludedApps={}",
              p.enabled, p.interval_seconds, p.all_monitors, p.only_while_timer_running,
              p.jpeg_quality, p.blur, p.excluded_apps.size());
  } catch (const std::exception&) {
    log::info(kTarget,
              "screenshot loop: using local settings (server config fetch failed) \xE2\x80\x94 "
              "enabled={} "
              "interval={}s",
              s.policy.enabled, s.policy.interval_seconds);
  }
  s.wait = parts.make_timer(s.policy.interval_seconds);

  for (;;) {
    if (s.wait(args.stop) == rt::Woke::Stop) {
      if (args.stop.value()) {
        log::debug(kTarget, "screenshot loop exited");
        return;
      }
      continue;
    }
    try {
      tick(s, args, parts);
    } catch (const std::exception& e) {
      log::error(kTarget, "screenshot loop: tick failed: {}", outermost_message(e));
    }
  }
}

std::thread spawn_screenshot_task(ScreenshotTaskArgs args, ScreenshotParts parts) {
  return std::thread([args = std::move(args), parts = std::move(parts)]() mutable {
    screenshot_loop(std::move(args), parts);
  });
}

}  // namespace agent::tracker
