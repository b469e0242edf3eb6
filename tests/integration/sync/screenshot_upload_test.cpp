// The screenshot stage against the fake service: bodies, outcomes, retries and give-up.
#include "sync/screenshot_upload.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "upload_fixture.h"

namespace agent::sync::test {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\xFB\xFF\xBF", 3), "+/+/"},
                                                       {std::string("\0\0", 2), "AAA="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << out;
}

TEST_F(UploadFixture, AnAcceptedScreenshotLeavesWithItsFileAndTheExactBody) {
  const auto path = queue({.id = "0190-a"});
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.uploaded, 1u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.pending, 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 0);

  const auto sent = service.requests_to("POST /screenshots/upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/screenshots/upload");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer pmx_token");
  EXPECT_EQ(sent[0].header("x-workspace-id"), "ws-1");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(
      sent[0].body,
      R"({"blurred":true,"capturedAt":"2025-12-29T09:20:00+00:00","capturedTimezone":null,)"
      R"("dataBase64":")" +
          base64_encode("\xFF\xD8jpeg-bytes\xFF\xD9") +
          R"(","fileFormat":"jpeg","heightPx":16,"idempotencyKey":"0190-a","metadata":{"monitorName":"DP-1"},)"
          R"("monitorIndex":1,"timeEntryId":null,"widthPx":24})");
}

TEST_F(UploadFixture, FileFormatIsAlwaysJpegAndMetadataHasOneKey) {
  queue({.id = "a", .file_format = "png"});
  buffer.connection.exec("UPDATE pending_screenshots SET monitor_name = NULL");
  drain_pending_screenshots(buffer, context);
  const auto body = service.requests_to("POST /screenshots/upload").at(0).json();
  EXPECT_EQ(body["fileFormat"], "jpeg");
  EXPECT_EQ(body["metadata"], nlohmann::json({{"monitorName", nullptr}}));
}

TEST_F(UploadFixture, AConflictCountsAsAccepted) {
  const auto path = queue({.id = "a"});
  service.set_reply("POST /screenshots/upload", fake::Reply::json(409, {{"error", "duplicate"}}));
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.uploaded, 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 0);
}

TEST_F(UploadFixture, AFinalRefusalIsRecordedWithTheCutBodyThenRemoved) {
  record_marks();
  const auto path = queue({.id = "a"});
  // 250 characters, many of them two bytes long: the cut counts characters, not bytes.
  std::string body;
  for (int i = 0; i < 125; ++i) body += "\xC3\xA9x";
  service.set_reply("POST /screenshots/upload", fake::Reply::text(400, body));
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.uploaded, 0u);
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.pending, 0u);
  std::string first200;
  for (int i = 0; i < 100; ++i) first200 += "\xC3\xA9x";
  EXPECT_EQ(text("SELECT last_error FROM marks"), "HTTP 400 Bad Request: " + first200);
  EXPECT_EQ(scalar("SELECT attempt_count FROM marks"), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 0);
}

TEST_F(UploadFixture, RetryableStatusesAreMarkedUntilTheEighthFailureAndEndTheStage) {
  // Every later screenshot would get the same answer: the stage ends at the refused one, and
  // the one after it is neither sent nor marked.
  struct Case {
    int status;
    std::string message;
    tracker::DrainEnd end;
  };
  const Case cases[] = {
      {401, "HTTP 401 Unauthorized (will retry)", tracker::DrainEnd::Credentials},
      {429, "HTTP 429 Too Many Requests (will retry)", tracker::DrainEnd::Throttled},
      {503, "HTTP 503 Service Unavailable (will retry)", tracker::DrainEnd::Throttled},
      {599, "HTTP 599 <unknown status code> (will retry)", tracker::DrainEnd::ServerError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service.clear_requests();
    service.set_reply("POST /screenshots/upload", fake::Reply::text(c.status, "busy"));
    const auto sixth = queue({.id = "sixth", .attempts = 6, .created_at = 1700000000});
    const auto fresh = queue({.id = "fresh", .created_at = 1700000001});
    tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
    EXPECT_EQ(stats.end, c.end);
    EXPECT_EQ(stats.refusal, c.message);
    EXPECT_EQ(stats.uploaded, 0u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.pending, 2u);
    EXPECT_EQ(service.requests_to("POST /screenshots/upload").size(), 1u);
    EXPECT_EQ(scalar("SELECT attempt_count FROM pending_screenshots WHERE id = 'sixth'"), 7);
    EXPECT_EQ(text("SELECT last_error FROM pending_screenshots WHERE id = 'sixth'"), c.message);
    EXPECT_GT(scalar("SELECT last_attempt_at FROM pending_screenshots WHERE id = 'sixth'"), 0);
    EXPECT_EQ(scalar("SELECT attempt_count FROM pending_screenshots WHERE id = 'fresh'"), 0);
    EXPECT_EQ(scalar("SELECT last_attempt_at IS NULL FROM pending_screenshots WHERE id = 'fresh'"),
              1);
    EXPECT_TRUE(std::filesystem::exists(sixth));
    // The next failure of the one at 7 is its eighth: it goes, with its file.
    stats = drain_pending_screenshots(buffer, context);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(text("SELECT id FROM pending_screenshots ORDER BY id"), "fresh");
    EXPECT_FALSE(std::filesystem::exists(sixth));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_EQ(scalar("SELECT attempt_count FROM pending_screenshots WHERE id = 'fresh'"), 0);
    buffer.connection.exec("DELETE FROM pending_screenshots");
  }
}

TEST_F(UploadFixture, NoAnswerIsRetryable) {
  queue({.id = "a"});
  service.set_reply("POST /screenshots/upload", fake::Reply::drop());
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.pending, 1u);
  EXPECT_EQ(text("SELECT last_error FROM pending_screenshots"), "POST /screenshots/upload");
}

TEST_F(UploadFixture, AScreenshotWithoutAnswerEndsTheStageAndAMissingFileDoesNot) {
  // The second of three screenshots fails; without an answer the third is left untried.
  struct Case {
    bool second_has_file;
    fake::Reply second_reply;
    tracker::DrainCounts stats;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {false, fake::Reply::json(201, {}), {2, 1, 1}, {"first", "third"}},
      {true, fake::Reply::hang(), {1, 1, 2}, {"first", "second"}},
  };
  context.request_timeout = std::chrono::seconds(1);
  for (const Case& c : cases) {
    buffer.connection.exec("DELETE FROM pending_screenshots");
    service.clear_requests();
    service.reset_replies();
    queue({.id = "first", .created_at = 1});
    queue({.id = "second", .created_at = 2, .with_file = c.second_has_file});
    queue({.id = "third", .created_at = 3});
    service.push_reply("POST /screenshots/upload", fake::Reply::json(201, {}));
    service.push_reply("POST /screenshots/upload", c.second_reply);
    const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
    EXPECT_EQ(stats.uploaded, c.stats.uploaded);
    EXPECT_EQ(stats.failed, c.stats.failed);
    EXPECT_EQ(stats.pending, c.stats.pending);
    std::vector<std::string> sent;
    for (const auto& r : service.requests_to("POST /screenshots/upload"))
      sent.push_back(r.json()["idempotencyKey"]);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(scalar("SELECT attempt_count FROM pending_screenshots WHERE id = 'second'"), 1);
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM pending_screenshots WHERE id = 'third' AND attempt_count = 0"),
        c.sent.back() == "third" ? 0 : 1);
  }
}

TEST_F(UploadFixture, AMissingFileIsRetriedWithoutARequestAndGivenUpOnTheEighthFailure) {
  const auto path = queue({.id = "a", .with_file = false});
  for (int tick = 1; tick <= 7; ++tick) {
    const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.pending, 1u) << tick;
    EXPECT_EQ(scalar("SELECT attempt_count FROM pending_screenshots"), tick);
  }
  EXPECT_EQ(text("SELECT last_error FROM pending_screenshots"),
            "reading screenshot bytes from " + path.string());
  const tracker::DrainCounts last = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(last.failed, 1u);
  EXPECT_EQ(last.pending, 0u);
  EXPECT_TRUE(service.requests_to("POST /screenshots/upload").empty());
}

TEST_F(UploadFixture, OtherWorkspacesAreNeitherSentNorCounted) {
  queue({.id = "mine"});
  queue({.id = "theirs", .workspace = "ws-2"});
  service.set_reply("POST /screenshots/upload", fake::Reply::status_only(503));
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.pending, 1u);
  ASSERT_EQ(service.requests_to("POST /screenshots/upload").size(), 1u);
  EXPECT_EQ(service.requests_to("POST /screenshots/upload")[0].json()["idempotencyKey"], "mine");
  EXPECT_EQ(scalar("SELECT attempt_count FROM pending_screenshots WHERE id = 'theirs'"), 0);
}

TEST_F(UploadFixture, SendsTheOldestBatchInOrder) {
  queue({.id = "newest", .created_at = 1700000300});
  queue({.id = "oldest", .created_at = 1700000100});
  queue({.id = "middle", .created_at = 1700000200});
  context.batch_size = 2;
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.uploaded, 2u);
  EXPECT_EQ(stats.pending, 1u);
  const auto sent = service.requests_to("POST /screenshots/upload");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["idempotencyKey"], "oldest");
  EXPECT_EQ(sent[1].json()["idempotencyKey"], "middle");
}

TEST_F(UploadFixture, AnEmptyQueueSendsNothing) {
  queue({.id = "theirs", .workspace = "ws-2"});
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.uploaded + stats.failed + stats.pending, 0u);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadFixture, AFailingDeleteEndsTheStageKeepingEarlierRows) {
  const auto first = queue({.id = "first", .created_at = 1});
  queue({.id = "second", .created_at = 2});
  queue({.id = "third", .created_at = 3});
  buffer.connection.exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON pending_screenshots WHEN OLD.id = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END;");
  try {
    drain_pending_screenshots(buffer, context);
    FAIL() << "the stage should fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "database is locked");
  }
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots WHERE id IN ('second', 'third')"), 2);
  EXPECT_EQ(service.requests_to("POST /screenshots/upload").size(), 2u);
}

TEST_F(UploadFixture, AnUnreadableRowIsSetAsideAndTheOthersGo) {
  const auto bad = queue({.id = "a"});
  buffer.connection.exec("UPDATE pending_screenshots SET width_px = 'wide'");
  queue({.id = "b", .created_at = 1700000001});
  const tracker::DrainCounts stats = drain_pending_screenshots(buffer, context);
  EXPECT_EQ(stats.uploaded, 1u);
  EXPECT_EQ(stats.pending, 1u);
  const auto sent = service.requests_to("POST /screenshots/upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().at("idempotencyKey"), "b");
  // The set-aside row keeps its file for a later start.
  EXPECT_TRUE(std::filesystem::exists(bad));
}

}  // namespace
}  // namespace agent::sync::test
