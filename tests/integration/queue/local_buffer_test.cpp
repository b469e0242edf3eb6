// agent.db on a real SQLite file: schema, migrations of older databases, the week-old purge.
#include "queue/local_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "support/temp_dir.h"
#include "tracker/tracker.h"

namespace agent::queue {
namespace {

std::vector<std::string> strings(Connection& c, const std::string& sql) {
  std::vector<std::string> out;
  auto st = c.prepare(sql);
  while (st.step()) out.push_back(st.column_text(0));
  return out;
}

std::int64_t count(Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.step());
  return st.column_int64(0);
}

void insert_segment(Connection& c, const std::string& id, const std::string& created_at_sql) {
  c.exec(
      "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id, "
      "created_at) VALUES ('" +
      id + "', 1, 2, 1, 'w', " + created_at_sql + ")");
}

TEST(LocalBuffer, FreshDatabaseHasTheThreeTablesFourIndexesAndAllColumns) {
  test::TempDir dir;
  Connection c = open_local_buffer(dir.path());
  EXPECT_EQ(
      strings(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
      (std::vector<std::string>{"pending_app_usage", "pending_screenshots", "pending_segments"}));
  EXPECT_EQ(strings(c,
                    "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                    "ORDER BY name"),
            (std::vector<std::string>{
                "pending_app_usage_key_uniq", "pending_app_usage_workspace_idx",
                "pending_screenshots_workspace_idx", "pending_segments_workspace_idx"}));
  EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('pending_segments') ORDER BY cid"),
            (std::vector<std::string>{"id", "started_at", "ended_at", "app_name", "window_title",
                                      "duration_seconds", "project_id", "workspace_id",
                                      "created_at", "last_attempt_at", "attempt_count",
                                      "last_error", "task_id", "description", "billable"}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_table_info('pending_app_usage')"), 19);
  EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_table_info('pending_screenshots')"), 17);
  EXPECT_EQ(strings(c,
                    "SELECT name FROM pragma_table_info('pending_screenshots') ORDER BY cid DESC "
                    "LIMIT 1"),
            std::vector<std::string>{"blurred"});
}

TEST(LocalBuffer, ReopeningKeepsRowsAndChangesNothing) {
  test::TempDir dir;
  {
    Connection c = open_local_buffer(dir.path());
    insert_segment(c, "a", "strftime('%s','now')");
  }
  Connection c = open_local_buffer(dir.path());
  EXPECT_EQ(count(c, "SELECT count(*) FROM pending_segments"), 1);
  EXPECT_EQ(count(c, "SELECT count(*) FROM pragma_table_info('pending_segments')"), 15);
}

TEST(LocalBuffer, AnOlderDatabaseGetsTheLaterColumnsAndItsRowsReadNullNullZero) {
  test::TempDir dir;
  {
    Connection old = Connection::open(dir / "agent.db", kBusyTimeoutMs);
    // The tables as an earlier agent created them: no task_id/description/billable, no blurred.
    old.exec(R"sql(
      CREATE TABLE pending_segments (id TEXT PRIMARY KEY, started_at INTEGER NOT NULL,
        ended_at INTEGER NOT NULL, app_name TEXT, window_title TEXT,
        duration_seconds INTEGER NOT NULL, project_id TEXT, workspace_id TEXT NOT NULL,
        created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), last_attempt_at INTEGER,
        attempt_count INTEGER NOT NULL DEFAULT 0, last_error TEXT);
      CREATE TABLE pending_screenshots (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL,
        captured_at INTEGER NOT NULL, captured_timezone TEXT, monitor_index INTEGER NOT NULL,
        monitor_name TEXT, width_px INTEGER NOT NULL, height_px INTEGER NOT NULL,
        file_format TEXT NOT NULL, file_path TEXT NOT NULL, file_size_bytes INTEGER NOT NULL,
        time_entry_id TEXT, created_at INTEGER NOT NULL DEFAULT (strftime('%s','now')),
        last_attempt_at INTEGER, attempt_count INTEGER NOT NULL DEFAULT 0, last_error TEXT);
    )sql");
    insert_segment(old, "old-row", "strftime('%s','now')");
  }
  Connection c = open_local_buffer(dir.path());
  auto st =
      c.prepare("SELECT task_id, description, billable FROM pending_segments WHERE id='old-row'");
  ASSERT_TRUE(st.step());
  EXPECT_TRUE(st.is_null(0));
  EXPECT_TRUE(st.is_null(1));
  EXPECT_EQ(st.column_int64(2), 0);
  EXPECT_EQ(
      count(c,
            "SELECT count(*) FROM pragma_table_info('pending_screenshots') WHERE name='blurred'"),
      1);
}

TEST(LocalBuffer, AMigrationErrorOtherThanADuplicateColumnFails) {
  test::TempDir dir;
  {
    Connection old = Connection::open(dir / "agent.db", kBusyTimeoutMs);
    // A view in place of the table: the schema batch skips it, the ALTER TABLE cannot work.
    old.exec("CREATE VIEW pending_screenshots AS SELECT 1 AS id");
  }
  EXPECT_THROW(open_local_buffer(dir.path()), Error);
}

TEST(LocalBuffer, DuplicateIdempotencyKeyIsRefused) {
  test::TempDir dir;
  Connection c = open_local_buffer(dir.path());
  const char* sql =
      "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, ended_at, "
      "app_name) VALUES (?1, 'w', 'k', 1, 2, 'app')";
  c.prepare(sql).bind(1, "a").run();
  EXPECT_THROW(c.prepare(sql).bind(1, "b").run(), Error);
}

TEST(LocalBuffer, PurgeDropsRowsOlderThanAWeekKeepsTheCutoffAndEveryScreenshot) {
  test::TempDir dir;
  Connection c = open_local_buffer(dir.path());
  const std::int64_t now = 1800000000;
  insert_segment(c, "older", std::to_string(now - 604801));
  insert_segment(c, "cutoff", std::to_string(now - 604800));
  insert_segment(c, "new", std::to_string(now));
  c.exec(
      "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, ended_at, "
      "app_name, created_at) VALUES ('u-old', 'w', 'k1', 1, 2, 'a', strftime('%s','now') - 604802),"
      " ('u-new', 'w', 'k2', 1, 2, 'a', strftime('%s','now') - 604799)");
  c.exec(
      "INSERT INTO pending_screenshots (id, workspace_id, captured_at, monitor_index, width_px, "
      "height_px, file_format, file_path, file_size_bytes, created_at) VALUES "
      "('s-ancient', 'w', 1, 0, 1, 1, 'jpeg', '/x.jpg', 1, 0)");
  purge_week_old_rows(c, now);
  EXPECT_EQ(strings(c, "SELECT id FROM pending_segments ORDER BY id"),
            (std::vector<std::string>{"cutoff", "new"}));
  EXPECT_EQ(strings(c, "SELECT id FROM pending_app_usage"), std::vector<std::string>{"u-new"});
  EXPECT_EQ(count(c, "SELECT count(*) FROM pending_screenshots"), 1);
}

TEST(LocalBuffer, PurgeNeverFailsEvenWithoutTables) {
  test::TempDir dir;
  Connection c = Connection::open(dir / "empty.db", kBusyTimeoutMs);
  EXPECT_NO_THROW(purge_week_old_rows(c));
}

class InitTracker : public ::testing::Test {
 protected:
  test::ScopedHome home_;
};

std::string init_error() {
  try {
    tracker::init_tracker();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(InitTracker, CreatesTheDataAndScreenshotFoldersAndStartsIdle) {
  tracker::Tracker t = tracker::init_tracker();
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() / "agent.db"));
  EXPECT_TRUE(std::filesystem::is_directory(home_.data_dir() / "screenshots"));
  EXPECT_FALSE(*t.active);
  EXPECT_FALSE(t.screenshot_notifier->get().has_value());
  auto state = t.state->lock();
  EXPECT_FALSE(state->status.running);
  EXPECT_EQ(tracker::tracker_status_json(state->status),
            R"({"running":false,"started_at":null,"current_app":null,"current_window":null,)"
            R"("idle_seconds":0,"is_idle":false,"pending_count":0,"last_sync_at":null,)"
            R"("last_sync_uploaded":0,"last_sync_failed":0,"last_error":null,"sync_state":"idle",)"
            R"("unsaved_count":0})");
  EXPECT_EQ(t.buffer->lock()->screenshots_dir, home_.data_dir() / "screenshots");
}

TEST_F(InitTracker, ReportsEachFailingStepWithItsText) {
  test::write_file(home_.data_dir(), "a file where the data folder belongs");
  EXPECT_EQ(init_error(), "creating " + home_.data_dir().string());
  std::filesystem::remove(home_.data_dir());

  std::filesystem::create_directories(home_.data_dir() / "agent.db");
  EXPECT_EQ(init_error(), "opening sqlite buffer at " + (home_.data_dir() / "agent.db").string());
  std::filesystem::remove(home_.data_dir() / "agent.db");

  test::write_file(home_.data_dir() / "agent.db", std::string(4096, 'x'));
  EXPECT_EQ(init_error(), "file is not a database");
  std::filesystem::remove(home_.data_dir() / "agent.db");

  test::write_file(home_.data_dir() / "screenshots", "x");
  EXPECT_EQ(init_error(),
            "creating screenshots dir " + (home_.data_dir() / "screenshots").string());
}

}  // namespace
}  // namespace agent::queue
