// The three uploads of the upload loop against a service that redirects: an upload is never
// turned into a read that "succeeds", never sent to another server, and a redirect that is
// refused leaves the queued rows where they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fake_service/fake_service.h"
#include "queue/local_buffer.h"
#include "support/sqlite_read.h"
#include "support/temp_dir.h"
#include "sync/app_usage.h"
#include "sync/screenshot_upload.h"
#include "sync/segment_upload.h"
#include "tracker/tracker_state.h"

namespace agent::sync {
namespace {

using fake::Reply;

class UploadRedirects : public ::testing::Test {
 protected:
  agent::test::NoProxyEnv proxies;
  agent::test::TempDir dir;
  fake::FakeService service;
  fake::FakeService other;  // another port of the same host
  queue::LocalBuffer buffer{queue::open_local_buffer(dir.path()), dir.path() / "screenshots"};
  tracker::SyncContext context{service.base_url(),       "pmx_token", "ws-1", std::nullopt,
                               std::chrono::seconds(15), 50};

  UploadRedirects() { std::filesystem::create_directories(buffer.screenshots_dir); }

  std::int64_t scalar(const std::string& sql) {
    return agent::test::scalar(buffer.connection, sql);
  }
  std::string text(const std::string& sql) { return agent::test::text(buffer.connection, sql); }

  void queue_segment() {
    buffer.connection.exec(
        "INSERT INTO pending_segments (id, started_at, ended_at, app_name, window_title, "
        "duration_seconds, workspace_id, created_at, billable) VALUES ('seg-1', 1767258000, "
        "1767258300, 'Editor', 'secret plans.txt', 300, 'ws-1', 1767258300, 0)");
  }
  void queue_screenshot() {
    const auto path = buffer.screenshots_dir / "shot-1.jpg";
    agent::test::write_file(path, "\xFF\xD8jpeg\xFF\xD9");
    buffer.connection
        .prepare(
            "INSERT INTO pending_screenshots (id, workspace_id, captured_at, monitor_index, "
            "monitor_name, width_px, height_px, file_format, file_path, file_size_bytes, blurred, "
            "attempt_count, created_at) VALUES ('shot-1', 'ws-1', 1767000000, 1, 'DP-1', 24, 16, "
            "'jpeg', ?1, 8, 0, 0, 1767000000)")
        .bind(1, path.string())
        .run();
  }
  void queue_usage() {
    buffer.connection.exec(
        "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, ended_at, "
        "app_name, window_title, keystroke_count, mouse_event_count, activity_level, created_at, "
        "attempt_count) VALUES ('use-1', 'ws-1', 'key-1', 1767258000, 1767258060, 'Editor', "
        "'secret plans.txt', 3, 4, 50, 1767258000, 0)");
  }

  struct Upload {
    const char* endpoint;
    const char* path;  // below /api
    const char* table;
    std::function<void(UploadRedirects&)> queue;
    std::function<tracker::DrainCounts(UploadRedirects&)> drain;
  };
  static std::vector<Upload> uploads() {
    return {
        {"POST /time-entries", "/time-entries", "pending_segments", &UploadRedirects::queue_segment,
         [](UploadRedirects& t) { return drain_pending_segments(t.buffer.connection, t.context); }},
        {"POST /screenshots/upload", "/screenshots/upload", "pending_screenshots",
         &UploadRedirects::queue_screenshot,
         [](UploadRedirects& t) { return drain_pending_screenshots(t.buffer, t.context); }},
        {"POST /app-usage", "/app-usage", "pending_app_usage", &UploadRedirects::queue_usage,
         [](UploadRedirects& t) {
           return drain_pending_app_usage(t.buffer.connection, t.context);
         }},
    };
  }
  void reset(const Upload& u) {
    buffer.connection.exec(std::string("DELETE FROM ") + u.table);
    service.reset_replies();
    service.clear_requests();
    other.clear_requests();
    u.queue(*this);
  }
};

// A 303 would turn the upload into a GET of a list, which answers 200: the rows would count
// as uploaded though nothing was created.
TEST_F(UploadRedirects, A303IsNotFollowedAndUploadsNothing) {
  for (const auto& u : uploads()) {
    SCOPED_TRACE(u.endpoint);
    reset(u);
    service.set_reply(u.endpoint, Reply::redirect(303, service.base_url() + "/time-entries"));
    tracker::DrainCounts stats = u.drain(*this);
    EXPECT_EQ(stats.uploaded, 0u);
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u) << "the upload was followed by " << seen.back().method << " "
                               << seen.back().path;
    EXPECT_EQ(seen[0].method, "POST");
    // The redirect is no verdict on the upload: its row stays queued.
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + u.table), 1);
  }
}

TEST_F(UploadRedirects, A303KeepsTheSegmentAsARefusal) {
  const Upload u = uploads()[0];
  reset(u);
  service.set_reply(u.endpoint, Reply::redirect(303, service.base_url() + "/time-entries"));
  u.drain(*this);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_segments"), 1);
  EXPECT_EQ(text("SELECT last_error FROM pending_segments"),
            "HTTP 303 See Other on POST /time-entries: ");
}

// The segments carry window titles; the other server must not get them, nor the token or
// the workspace, and its 2xx must not delete the rows.
TEST_F(UploadRedirects, A307ToAnotherPortIsRefusedAndKeepsTheRows) {
  for (int status : {307, 308, 301, 302}) {
    for (const auto& u : uploads()) {
      SCOPED_TRACE(std::to_string(status) + " " + u.endpoint);
      reset(u);
      service.set_reply(u.endpoint, Reply::redirect(status, other.base_url() + u.path));
      tracker::DrainCounts stats = u.drain(*this);
      EXPECT_EQ(stats.uploaded, 0u);
      EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + u.table), 1);
      EXPECT_TRUE(other.requests().empty());
    }
  }
  // The refusal is named in the segment's row.
  reset(uploads()[0]);
  service.set_reply("POST /time-entries", Reply::redirect(307, other.base_url() + "/time-entries"));
  drain_pending_segments(buffer.connection, context);
  EXPECT_EQ(text("SELECT last_error FROM pending_segments"),
            "network: error following redirect for url (" + service.base_url() +
                "/time-entries): redirect to another origin refused");
}

TEST_F(UploadRedirects, ARedirectOnTheSameOriginResendsTheSameUpload) {
  for (int status : {307, 308, 301, 302}) {
    for (const auto& u : uploads()) {
      SCOPED_TRACE(std::to_string(status) + " " + u.endpoint);
      reset(u);
      service.set_reply(u.endpoint, Reply::redirect(status, "/api/moved"));
      service.set_reply("POST /moved",
                        Reply::json(201, {{"id", "created-1"}, {"received", 1}, {"inserted", 1}}));
      tracker::DrainCounts stats = u.drain(*this);
      EXPECT_EQ(stats.uploaded, 1u);
      EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + u.table), 0);
      auto seen = service.requests();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].method, "POST");
      EXPECT_EQ(seen[1].path, "/api/moved");
      EXPECT_EQ(seen[1].body, seen[0].body);
      EXPECT_EQ(seen[1].header("authorization"), "Bearer pmx_token");
    }
  }
}

}  // namespace
}  // namespace agent::sync
