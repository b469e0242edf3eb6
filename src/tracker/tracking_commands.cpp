#include "tracker/tracking_commands.h"

#include "sync/segment_upload.h"
#include "tracker/tracking_run.h"

namespace agent::tracker {

TrackerStatus current_status(const Tracker& tracker) {
  auto state = tracker.state->lock();
  TrackerStatus copy = state->status;
  if (copy.started_at && state->workspace_id) {
    if (auto buffer = tracker.buffer->try_lock()) {
      try {
        copy.pending_count = sync::count_pending_segments((*buffer)->connection, *state->workspace_id);
      } catch (const std::exception&) {
        // The stored count stands.
      }
    }
  }
  return copy;
}

nlohmann::json cmd_stop(const AppState& app) {
  stop_tracking(*app.tracker);
  return nullptr;
}

nlohmann::ordered_json cmd_status(const AppState& app) {
  return nlohmann::ordered_json::parse(tracker_status_json(current_status(*app.tracker)));
}

}  // namespace agent::tracker
