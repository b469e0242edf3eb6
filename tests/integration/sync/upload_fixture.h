// A real agent.db and screenshots folder, the fake service on loopback and a SyncContext
// pointing at it, with helpers to queue screenshot rows and files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_service/fake_service.h"
#include "queue/local_buffer.h"
#include "support/sqlite_read.h"
#include "support/temp_dir.h"
#include "tracker/tracker_state.h"

namespace agent::sync::test {

class UploadFixture : public ::testing::Test {
 protected:
  agent::test::NoProxyEnv proxies;
  agent::test::TempDir dir;
  fake::FakeService service;
  queue::LocalBuffer buffer{queue::open_local_buffer(dir.path()), dir.path() / "screenshots"};
  tracker::SyncContext context{service.base_url() + "/", "pmx_token", "ws-1", std::nullopt,
                               std::chrono::seconds(15), 50};

  UploadFixture() { std::filesystem::create_directories(buffer.screenshots_dir); }

  struct Row {
    std::string id;
    std::string workspace = "ws-1";
    std::int64_t attempts = 0;
    std::int64_t created_at = 1700000000;
    std::string file_format = "jpeg";
    bool with_file = true;
    std::string bytes = "\xFF\xD8jpeg-bytes\xFF\xD9";
  };

  // Queues one row (and its file) as the screenshot loop would; returns the file's path.
  std::filesystem::path queue(const Row& r) {
    const auto path = buffer.screenshots_dir / (r.id + ".jpg");
    if (r.with_file) agent::test::write_file(path, r.bytes);
    buffer.connection
        .prepare(
            "INSERT INTO pending_screenshots (id, workspace_id, captured_at, captured_timezone, "
            "monitor_index, "
            "monitor_name, width_px, height_px, file_format, file_path, file_size_bytes, "
            "time_entry_id, blurred, "
            "attempt_count, created_at) VALUES (?1, ?2, 1767000000, NULL, 1, 'DP-1', 24, 16, ?3, "
            "?4, ?5, NULL, 1, ?6, ?7)")
        .bind(1, r.id)
        .bind(2, r.workspace)
        .bind(3, r.file_format)
        .bind(4, path.string())
        .bind(5, static_cast<std::int64_t>(r.bytes.size()))
        .bind(6, r.attempts)
        .bind(7, r.created_at)
        .run();
    return path;
  }

  std::int64_t scalar(const std::string& sql) {
    return agent::test::scalar(buffer.connection, sql);
  }
  std::string text(const std::string& sql) { return agent::test::text(buffer.connection, sql); }
  // Keeps every last_error written, also of rows deleted right after.
  void record_marks() {
    buffer.connection.exec(
        "CREATE TABLE marks (id TEXT, attempt_count INTEGER, last_error TEXT);"
        "CREATE TRIGGER keep_marks AFTER UPDATE ON pending_screenshots BEGIN "
        "INSERT INTO marks VALUES (NEW.id, NEW.attempt_count, NEW.last_error); END;");
  }
};

}  // namespace agent::sync::test
