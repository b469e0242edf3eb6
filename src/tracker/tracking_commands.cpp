#include "tracker/tracking_commands.h"

#include "queue/segment_rows.h"
#include "tracker/tracking_run.h"

namespace agent::tracker {

TrackerStatus current_status(const Tracker& tracker) {
  // Nobody holds TrackerState across a request (nor waits for LocalBuffer while a request is
  // out), so this wait is short.
  auto state = tracker.state->lock();
  if (state->status.started_at && state->workspace_id) {
    if (auto buffer = tracker.buffer->try_lock()) {
      try {
        // Kept in the status: when the buffer is busy for a moment the next answer shows this
        // count rather than an older one (or the 0 of a run whose first drain is still going).
        state->status.pending_count =
            queue::count_pending_segments((*buffer)->connection, *state->workspace_id);
      } catch (const std::exception&) {
        // The last count stands.
      }
    }
  }
  return state->status;
}

nlohmann::json cmd_start(const AppState& app) {
  start_tracking(app);
  return nullptr;
}

nlohmann::json cmd_stop(const AppState& app) {
  stop_tracking(app);
  return nullptr;
}

nlohmann::ordered_json cmd_status(const AppState& app) {
  return nlohmann::ordered_json::parse(tracker_status_json(current_status(*app.tracker)));
}

}  // namespace agent::tracker
