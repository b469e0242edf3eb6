#include "app/tracking_wiring.h"

#include <memory>

#include "core/runtime.h"
#include "secrets/token_store.h"
#include "settings/settings.h"
#include "sync/screenshot_policy.h"
#include "sync/segment_upload.h"
#include "sync/sync_loop.h"
#include "x11/input_listener.h"
#include "x11/screen_capture.h"
#include "x11/window_probe.h"

namespace agent::app {
namespace {

rt::TickWaiter interval_timer(std::uint64_t period_seconds) {
  return rt::interval_waiter(rt::period_from_seconds(period_seconds));
}

}  // namespace

tracker::RunSources agent_run_sources() {
  return tracker::RunSources{settings::load_settings, secrets::read_bearer_token};
}

tracker::ScreenshotParts agent_screenshot_parts() {
  tracker::ScreenshotParts parts;
  parts.fetch_config = sync::fetch_screenshot_agent_config;
  parts.probe = x11::make_xcb_window_probe();
  parts.capture = x11::make_xcb_screen_capture();
  parts.make_timer = interval_timer;
  return parts;
}

tracker::RunParts agent_run_parts() {
  tracker::RunParts parts;
  parts.probe = x11::make_xcb_window_probe();
  parts.listener = x11::make_xrecord_input_listener();
  parts.sampling_waiter = interval_timer;
  parts.spawn_upload = sync::spawn_sync_loop;
  parts.spawn_screenshots = [screenshots =
                                 agent_screenshot_parts()](tracker::ScreenshotTaskArgs args) {
    return tracker::spawn_screenshot_task(std::move(args), screenshots);
  };
  parts.drain_segments = sync::drain_pending_segments;
  return parts;
}

tracker::AppState make_app_state(tracker::Tracker tracker) {
  return tracker::AppState{std::make_shared<tracker::Tracker>(std::move(tracker)),
                           std::make_shared<const tracker::RunSources>(agent_run_sources()),
                           std::make_shared<const tracker::RunParts>(agent_run_parts())};
}

}  // namespace agent::app
