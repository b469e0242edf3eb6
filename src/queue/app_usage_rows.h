// The pending_app_usage table: the row a closed segment's usage becomes, the batch the upload
// stage reads, and the marks, deletes and counts of its rows. Under the LocalBuffer lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_text.h"
#include "queue/sqlite.h"

namespace agent::queue {

inline constexpr std::string_view kUsageTable = "pending_app_usage";

// The values of a new row; times are unix seconds. The row has no time entry yet.
struct NewAppUsage {
  std::string workspace_id;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::string app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> domain;
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  bool billable = false;
  std::uint64_t keystroke_count = 0;
  std::uint64_t mouse_event_count = 0;
  std::int64_t activity_level = 0;
};

// Inserts one row under a new UUIDv7 with a new UUIDv7 idempotency key; counts beyond what
// SQLite stores are saved as its largest integer. Throws the database's own error.
void insert_app_usage(Connection& db, const NewAppUsage& usage);

struct PendingAppUsage {
  std::string id;
  std::string workspace_id;
  std::string idempotency_key;
  time_text::TimePoint started_at;
  time_text::TimePoint ended_at;
  std::string app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> domain;
  std::optional<std::string> project_id;
  std::optional<std::string> task_id;
  std::optional<std::string> time_entry_id;
  bool billable = false;
  std::uint64_t keystroke_count = 0;
  std::uint64_t mouse_event_count = 0;
  std::optional<std::int64_t> activity_level;
  std::uint32_t attempt_count = 0;
  std::optional<std::string> last_error;
};

PendingAppUsage read_pending_app_usage_row(const Statement& row);

// The `limit` oldest readable rows of the workspace, rows set aside skipped (see
// read_queue_batch); a failing read ends with "reading pending app usage: {what failed}".
std::vector<PendingAppUsage> read_app_usage_batch(Connection& db, const std::string& workspace_id,
                                                  std::int64_t limit);

void mark_app_usage_failed(Connection& db, const std::string& id, const std::string& message);
void delete_pending_app_usage(Connection& db, const std::string& id);
std::uint32_t count_pending_app_usage(Connection& db, const std::string& workspace_id);

}  // namespace agent::queue
