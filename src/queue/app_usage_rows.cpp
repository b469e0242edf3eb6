#include "queue/app_usage_rows.h"

#include <algorithm>

#include "core/uuid.h"
#include "queue/queue_damage.h"
#include "queue/row_columns.h"

namespace agent::queue {
namespace {

constexpr const char* kInsertAppUsage =
    "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, ended_at, "
    "app_name, window_title, domain, project_id, task_id, time_entry_id, billable, "
    "keystroke_count, mouse_event_count, activity_level) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

constexpr const char* kSelectUsage = R"sql(
  SELECT id, workspace_id, idempotency_key, started_at, ended_at, app_name, window_title,
         domain, project_id, task_id, time_entry_id, billable, keystroke_count,
         mouse_event_count, activity_level, attempt_count, last_error
  FROM pending_app_usage
  WHERE workspace_id = ?1
  ORDER BY created_at
  LIMIT ?2)sql";

std::int64_t bounded_count(std::uint64_t n) {
  // SQLite integers are signed; a saturated count stays the largest it can store.
  return n > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(n);
}

}  // namespace

void insert_app_usage(Connection& db, const NewAppUsage& usage) {
  std::string id = uuid_v7();
  std::string idempotency_key = uuid_v7();
  db.prepare(kInsertAppUsage)
      .bind(1, id)
      .bind(2, usage.workspace_id)
      .bind(3, idempotency_key)
      .bind(4, usage.started_at)
      .bind(5, usage.ended_at)
      .bind(6, usage.app_name)
      .bind(7, usage.window_title)
      .bind(8, usage.domain)
      .bind(9, usage.project_id)
      .bind(10, usage.task_id)
      .bind(11, nullptr)
      .bind(12, usage.billable)
      .bind(13, bounded_count(usage.keystroke_count))
      .bind(14, bounded_count(usage.mouse_event_count))
      .bind(15, usage.activity_level)
      .run();
}

PendingAppUsage read_pending_app_usage_row(const Statement& row) {
  PendingAppUsage u;
  u.id = text_column(row, 0, "id");
  u.workspace_id = text_column(row, 1, "workspace_id");
  u.idempotency_key = text_column(row, 2, "idempotency_key");
  u.started_at = unix_time_column(row, 3, "started_at");
  u.ended_at = unix_time_column(row, 4, "ended_at");
  u.app_name = text_column(row, 5, "app_name");
  u.window_title = optional_text_column(row, 6, "window_title");
  u.domain = optional_text_column(row, 7, "domain");
  u.project_id = optional_text_column(row, 8, "project_id");
  u.task_id = optional_text_column(row, 9, "task_id");
  u.time_entry_id = optional_text_column(row, 10, "time_entry_id");
  u.billable = integer_column(row, 11, "billable") != 0;
  u.keystroke_count = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, integer_column(row, 12, "keystroke_count")));
  u.mouse_event_count = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, integer_column(row, 13, "mouse_event_count")));
  u.activity_level = optional_integer_column(row, 14, "activity_level");
  u.attempt_count = static_cast<std::uint32_t>(integer_column(row, 15, "attempt_count"));
  u.last_error = optional_text_column(row, 16, "last_error");
  return u;
}

std::vector<PendingAppUsage> read_app_usage_batch(Connection& db, const std::string& workspace_id,
                                                  std::int64_t limit) {
  return read_queue_batch(db, kSelectUsage, workspace_id, limit, kUsageTable,
                          "reading pending app usage", read_pending_app_usage_row);
}

void mark_app_usage_failed(Connection& db, const std::string& id, const std::string& message) {
  db.prepare(
        "UPDATE pending_app_usage SET attempt_count = attempt_count + 1, "
        "last_attempt_at = strftime('%s','now'), last_error = ?2 WHERE id = ?1")
      .bind(1, id)
      .bind(2, message)
      .run();
}

void delete_pending_app_usage(Connection& db, const std::string& id) {
  db.prepare("DELETE FROM pending_app_usage WHERE id = ?1").bind(1, id).run();
}

std::uint32_t count_pending_app_usage(Connection& db, const std::string& workspace_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM pending_app_usage WHERE workspace_id = ?1");
  st.bind(1, workspace_id);
  st.step();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(st.column_int64(0), 0, UINT32_MAX));
}

}  // namespace agent::queue
