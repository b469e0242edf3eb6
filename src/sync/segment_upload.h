// The segment drain: queued activity segments of one workspace become time entries, one
// POST /time-entries per row. Accepted rows (2xx or 409) are deleted together once the drain's
// requests are done; every other outcome marks the row and keeps it for the next drain,
// without limit.
//
// Blocks on the network, never with the LocalBuffer lock held (see StageBuffer). Run by the
// upload task and by stop_tracking's final flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/time_text.h"
#include "queue/segment_rows.h"
#include "sync/stage_buffer.h"
#include "sync/stage_request.h"
#include "tracker/tracker_state.h"
#include "tracker/tracking_run.h"

namespace agent::sync {

// The "source" of every time entry the agent creates.
inline constexpr const char* TIME_ENTRY_SOURCE_TAG = "desktop-v1";

// The POST /time-entries body of one row.
nlohmann::json segment_body(const queue::PendingSegment& row,
                            const std::optional<std::string>& default_project_id);

// Sends the batch_size oldest rows of the context's workspace, one at a time. A row without an
// answer ends the drain (the rows after it are left untried, still pending), and so does a
// refusal every later row would get too (401, 403, 429, 503, another 5xx; the refused row is
// marked), a stopping buffer before the next request, and the run's stop deadline (the row in
// flight is left unmarked: the service may have it, and its sourceRef makes a resend a 409).
// The counts say how it ended. Throws Error (outermost message: SQLite's, "reading pending
// segments" or kClientBuildFailed) when the drain itself fails; rows handled before keep
// their new state.
tracker::DrainCounts drain_pending_segments(const StageBuffer& buffer,
                                            const tracker::SyncContext& context);

}  // namespace agent::sync
