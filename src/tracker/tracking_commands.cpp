#include "tracker/tracking_commands.h"

#include "tracker/tracking_run.h"

namespace agent::tracker {
namespace {

// The workspace's queued segments, as the upload unit counts them after a drain.
std::uint32_t count_pending_segments(queue::Connection& connection,
                                     const std::string& workspace_id) {
  auto statement =
      connection.prepare("SELECT COUNT(*) FROM pending_segments WHERE workspace_id = ?1");
  statement.bind(1, workspace_id);
  statement.step();
  return static_cast<std::uint32_t>(statement.column_int64(0));
}

}  // namespace

TrackerStatus current_status(const Tracker& tracker) {
  auto state = tracker.state->lock();
  TrackerStatus copy = state->status;
  if (copy.started_at && state->workspace_id) {
    if (auto buffer = tracker.buffer->try_lock()) {
      try {
        copy.pending_count = count_pending_segments((*buffer)->connection, *state->workspace_id);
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
