// The pending_segments table: the row a closed segment becomes, the batch the drain reads, and
// the marks, deletes and counts of its rows. Under the LocalBuffer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_text.h"
#include "queue/sqlite.h"

namespace agent::queue {

inline constexpr std::string_view kSegmentsTable = "pending_segments";

// The values of a new row; times are unix seconds.
struct NewSegment {
  std::string workspace_id;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::int64_t duration_seconds = 0;
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> description;
  bool billable = false;
};

// Inserts one row under a new UUIDv7; returns its id. Throws the database's own error.
std::string insert_segment(Connection& db, const NewSegment& segment);

struct PendingSegment {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> project_id;
  time_text::TimePoint started_at;
  time_text::TimePoint ended_at;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::int64_t duration_seconds = 0;
  std::int64_t attempt_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> task_id;
  std::optional<std::string> description;
  bool billable = false;
};

// One row of the batch's SELECT (columns in its order). Throws Error on a broken rule.
PendingSegment read_pending_segment_row(const Statement& row);

// The `limit` oldest readable rows of the workspace, rows set aside skipped (see
// read_queue_batch); a failing read ends with "reading pending segments: {what failed}".
std::vector<PendingSegment> read_segment_batch(Connection& db, const std::string& workspace_id,
                                               std::int64_t limit);

void mark_segment_failed(Connection& db, const std::string& id, const std::string& message);
std::uint32_t count_pending_segments(Connection& db, const std::string& workspace_id);

}  // namespace agent::queue
