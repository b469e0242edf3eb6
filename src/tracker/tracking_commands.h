// The page commands of a tracking run. Each runs as a command task on a worker thread and
// answers a JSON value, or throws agent::Error whose message is the page's error text.
#pragma once

#include <nlohmann/json.hpp>

#include "tracker/tracker.h"

namespace agent::tracker {

// null, or the refusal text of start_tracking.
nlohmann::json cmd_start(const AppState& app);
// Always null.
nlohmann::json cmd_stop(const AppState& app);
// The twelve status fields, in their order (hence ordered_json). Never waits for LocalBuffer:
// during a run pending_count is counted afresh, or is the last count when the buffer is busy
// or the count fails. Never fails.
nlohmann::ordered_json cmd_status(const AppState& app);

// The status copy cmd_status answers.
TrackerStatus current_status(const Tracker& tracker);

}  // namespace agent::tracker
