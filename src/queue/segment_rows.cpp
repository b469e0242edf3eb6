#include "queue/segment_rows.h"

#include <algorithm>

#include "core/uuid.h"
#include "queue/queue_damage.h"
#include "queue/row_columns.h"

namespace agent::queue {
namespace {

constexpr const char* kInsertSegment =
    "INSERT INTO pending_segments (id, started_at, ended_at, app_name, window_title, "
    "duration_seconds, project_id, task_id, description, workspace_id, billable) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr const char* kSelectSegments = R"sql(
  SELECT id, workspace_id, project_id, started_at, ended_at, app_name, window_title,
         duration_seconds, attempt_count, last_error, task_id, description, billable
  FROM pending_segments
  WHERE workspace_id = ?1
  ORDER BY created_at
  LIMIT ?2)sql";

}  // namespace

std::string insert_segment(Connection& db, const NewSegment& segment) {
  std::string id = uuid_v7();
  db.prepare(kInsertSegment)
      .bind(1, id)
      .bind(2, segment.started_at)
      .bind(3, segment.ended_at)
      .bind(4, segment.app_name)
      .bind(5, segment.window_title)
      .bind(6, segment.duration_seconds)
      .bind(7, segment.project_id)
      .bind(8, segment.task_id)
      .bind(9, segment.description)
      .bind(10, segment.workspace_id)
      .bind(11, segment.billable)
      .run();
  return id;
}

PendingSegment read_pending_segment_row(const Statement& row) {
  PendingSegment s;
  s.id = text_column(row, 0, "id");
  s.workspace_id = text_column(row, 1, "workspace_id");
  s.project_id = optional_text_column(row, 2, "project_id");
  s.started_at = unix_time_column(row, 3, "started_at");
  s.ended_at = unix_time_column(row, 4, "ended_at");
  s.app_name = optional_text_column(row, 5, "app_name");
  s.window_title = optional_text_column(row, 6, "window_title");
  s.duration_seconds = integer_column(row, 7, "duration_seconds");
  s.attempt_count = integer_column(row, 8, "attempt_count");
  s.last_error = optional_text_column(row, 9, "last_error");
  s.task_id = optional_text_column(row, 10, "task_id");
  s.description = optional_text_column(row, 11, "description");
  s.billable = integer_column(row, 12, "billable") != 0;
  return s;
}

std::vector<PendingSegment> read_segment_batch(Connection& db, const std::string& workspace_id,
                                               std::int64_t limit) {
  return read_queue_batch(db, kSelectSegments, workspace_id, limit, kSegmentsTable,
                          "reading pending segments", read_pending_segment_row);
}

void mark_segment_failed(Connection& db, const std::string& id, const std::string& message) {
  db.prepare(
        "UPDATE pending_segments SET attempt_count = attempt_count + 1, "
        "last_attempt_at = strftime('%s','now'), last_error = ?2 WHERE id = ?1")
      .bind(1, id)
      .bind(2, message)
      .run();
}

std::uint32_t count_pending_segments(Connection& db, const std::string& workspace_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM pending_segments WHERE workspace_id = ?1");
  st.bind(1, workspace_id);
  st.step();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(st.column_int64(0), 0, UINT32_MAX));
}

}  // namespace agent::queue
