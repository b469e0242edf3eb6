#include "queue/local_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

constexpr const char* const kQueueTables[] = {"pending_segments", "pending_app_usage",
                                              "pending_screenshots"};

// The queue holds what the user worked on: only the user may read it, whatever the umask.
// SQLite gives its journal the main file's mode, so that follows.
void make_private_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0600);
    return;
  }
  if (errno != ENOENT) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // SQLite's own open reports what is wrong
  ::fchmod(fd, 0600);  // a umask such as 0277 would have taken the owner's write bit
  ::close(fd);
}

constexpr const char* kNoWrites = "the database takes no writes: ";

// A write that touches the file and its journal, rolled back: a folder that only reads fails
// here instead of at the first row.
void probe_write(Connection& connection) {
  try {
    Transaction probe(connection);
    connection.exec("CREATE TABLE agent_write_probe (x)");
  } catch (const std::exception& e) {
    throw Error(kNoWrites + std::string(e.what()));
  }
}

Connection open_database_file(const std::filesystem::path& db_path) {
  Connection connection;
  auto fail = [&db_path](const std::string& why) {
    log::error(log::kTrackerTarget, "cannot open {} for writing: {}", display_path(db_path), why);
    rethrow_with_context("opening sqlite buffer at " + display_path(db_path));
  };
  try {
    make_private_file(db_path);
    connection = Connection::open(db_path, kBusyTimeoutMs);
    if (connection.read_only())
      throw Error(std::string(kNoWrites) +
                  "SQLite opened it read-only (the file or its folder is)");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  // A file that is not a database fails here, with SQLite's message.
  connection.exec(kSchemaBatch);
  add_missing_columns(connection);
  try {
    probe_write(connection);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return connection;
}

// Copies every row of the queue tables that `to` lacks (by primary key), column by column
// as stored. A table the old file cannot give up any more is passed over with a line.
std::int64_t copy_queue_rows(Connection& from, Connection& to) {
  std::int64_t copied = 0;
  for (const char* table : kQueueTables) {
    try {
      Statement select = from.prepare(std::string("SELECT * FROM ") + table);
      const int columns = sqlite3_column_count(select.handle());
      std::string sql = std::string("INSERT OR IGNORE INTO ") + table + " (";
      std::string values;
      for (int i = 0; i < columns; ++i) {
        if (i > 0) {
          sql += ", ";
          values += ", ";
        }
        sql += sqlite3_column_name(select.handle(), i);
        values += "?" + std::to_string(i + 1);
      }
      sql += ") VALUES (" + values + ")";
      Statement insert = to.prepare(sql);
      Transaction tx(to);
      while (select.step()) {
        for (int i = 0; i < columns; ++i)
          sqlite3_bind_value(insert.handle(), i + 1, sqlite3_column_value(select.handle(), i));
        copied += insert.run();
        insert.reset();
      }
      tx.commit();
    } catch (const std::exception& e) {
      log::error(log::kTrackerTarget, "could not carry the queued {} rows over: {}", table,
                 e.what());
    }
  }
  return copied;
}

}  // namespace

Connection open_local_buffer(const std::filesystem::path& data_dir) {
  return open_database_file(data_dir / "agent.db");
}

bool restore_database_file(Connection& connection, bool tables_lost) {
  const std::optional<FileIdentity>& opened = connection.opened_file();
  if (!opened) return false;
  const std::filesystem::path path = connection.file_name();
  struct stat st {};
  std::optional<FileIdentity> now;
  if (::stat(path.c_str(), &st) == 0)
    now =
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  try {
    if (now == opened) {
      // Emptied to nothing: SQLite then sees a database without tables.
      if (!tables_lost && st.st_size != 0) return false;
      connection.exec(kSchemaBatch);
      add_missing_columns(connection);
      log::warn(log::kTrackerTarget, "{} had lost its tables; created them again",
                display_path(path));
      return true;
    }
    // The whole data folder may have gone with the file.
    if (!now) create_dir_all(path.parent_path());
    Connection fresh = open_database_file(path);
    std::int64_t copied = copy_queue_rows(connection, fresh);
    log::warn(log::kTrackerTarget, "{} was {}; opened it again and carried {} queued rows over",
              display_path(path), now ? "replaced by another file" : "removed", copied);
    connection = std::move(fresh);
    return true;
  } catch (const std::exception& e) {
    throw Error("re-opening " + display_path(path) + ": " + error_chain(e));
  }
}

bool is_lost_file_failure(const std::exception& e) {
  if (const auto* sqlite = dynamic_cast<const SqliteError*>(&e)) {
    if (sqlite->code() == SQLITE_READONLY_DBMOVED) return true;
  }
  return std::string_view(e.what()).find("no such table") != std::string_view::npos;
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
