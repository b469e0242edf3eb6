#include "queue/local_buffer.h"

#include <chrono>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time_text.h"

namespace agent::queue {

const char* const kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS pending_segments (
  id TEXT PRIMARY KEY,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  app_name TEXT,
  window_title TEXT,
  duration_seconds INTEGER NOT NULL,
  project_id TEXT,
  workspace_id TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  last_attempt_at INTEGER,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS pending_segments_workspace_idx
  ON pending_segments (workspace_id, created_at);
CREATE TABLE IF NOT EXISTS pending_app_usage (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  app_name TEXT NOT NULL,
  window_title TEXT,
  domain TEXT,
  project_id TEXT,
  task_id TEXT,
  time_entry_id TEXT,
  billable INTEGER NOT NULL DEFAULT 0,
  keystroke_count INTEGER NOT NULL DEFAULT 0,
  mouse_event_count INTEGER NOT NULL DEFAULT 0,
  activity_level INTEGER,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  last_attempt_at INTEGER,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE INDEX IF NOT EXISTS pending_app_usage_workspace_idx
  ON pending_app_usage (workspace_id, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS pending_app_usage_key_uniq
  ON pending_app_usage (idempotency_key);
CREATE TABLE IF NOT EXISTS pending_screenshots (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  captured_at INTEGER NOT NULL,
  captured_timezone TEXT,
  monitor_index INTEGER NOT NULL,
  monitor_name TEXT,
  width_px INTEGER NOT NULL,
  height_px INTEGER NOT NULL,
  file_format TEXT NOT NULL,
  file_path TEXT NOT NULL,
  file_size_bytes INTEGER NOT NULL,
  time_entry_id TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
  last_attempt_at INTEGER,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  blurred INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS pending_screenshots_workspace_idx
  ON pending_screenshots (workspace_id, created_at);
)sql";

Connection open_local_buffer(const std::filesystem::path& data_dir) {
  std::filesystem::path db_path = data_dir / "agent.db";
  Connection connection;
  try {
    connection = Connection::open(db_path, kBusyTimeoutMs);
  } catch (...) {
    rethrow_with_context("opening sqlite buffer at " + display_path(db_path));
  }
  connection.exec(kSchemaBatch);
  add_missing_columns(connection);
  return connection;
}

void add_missing_columns(Connection& connection) {
  static const char* const kMigrations[] = {
      "ALTER TABLE pending_screenshots ADD COLUMN blurred INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE pending_segments ADD COLUMN task_id TEXT",
      "ALTER TABLE pending_segments ADD COLUMN description TEXT",
      "ALTER TABLE pending_segments ADD COLUMN billable INTEGER NOT NULL DEFAULT 0",
  };
  for (const char* sql : kMigrations) {
    try {
      connection.exec(sql);
    } catch (const Error& e) {
      if (std::string_view(e.what()).find("duplicate column name") == std::string_view::npos) throw;
    }
  }
}

void purge_week_old_rows(Connection& connection) {
  purge_week_old_rows(connection, time_text::unix_seconds(std::chrono::system_clock::now()));
}

void purge_week_old_rows(Connection& connection, std::int64_t now_unix_seconds) {
  constexpr std::int64_t kWeek = 604800;
  try {
    std::int64_t cutoff = now_unix_seconds - kWeek;
    auto n = connection.prepare("DELETE FROM pending_segments WHERE created_at < ?1")
                 .bind(1, cutoff)
                 .run();
    if (n > 0) log::info(log::kTrackerTarget, "purged {} week-old buffer entries on startup", n);
  } catch (...) {
  }
  try {
    // This cutoff comes from SQLite's clock, the same clock that filled created_at.
    auto n =
        connection
            .prepare("DELETE FROM pending_app_usage WHERE created_at < strftime('%s','now') - ?1")
            .bind(1, kWeek)
            .run();
    if (n > 0) log::info(log::kTrackerTarget, "purged {} week-old app usage rows on startup", n);
  } catch (...) {
  }
}

}  // namespace agent::queue
