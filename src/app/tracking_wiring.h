// The one place that knows which real parts a tracking run is made of: settings.json and the
// secret store as its sources; the X11 probe, input listener and screen capture, the upload
// loop and segment drain, and the service's screenshot policy read as its parts. Built once
// at start-up, on the main thread; the parts themselves may be used from any thread.
#pragma once

#include "tracker/screenshot_loop.h"
#include "tracker/tracker.h"
#include "tracker/tracking_run.h"

namespace agent::app {

// settings::load_settings and secrets::read_bearer_token.
tracker::RunSources agent_run_sources();

// The screenshot loop's parts: the policy read, the xcb probe and capture, the interval timer.
tracker::ScreenshotParts agent_screenshot_parts();

// The run's parts: the xcb probe, the X RECORD listener, the interval timer, the upload loop
// with every stage, the screenshot loop with agent_screenshot_parts() and the segment drain.
tracker::RunParts agent_run_parts();

// The process's AppState: the tracker with the agent's run sources and parts.
tracker::AppState make_app_state(tracker::Tracker tracker);

}  // namespace agent::app
