// The segment drain on a real agent.db against the fake service.
#include "sync/segment_upload.h"

#include <fmt/chrono.h>

#include "core/error.h"
#include "queue/segment_rows.h"
#include "sync_fixture.h"

namespace agent::sync {
namespace {

using fake::Reply;

struct SegmentRow {
  std::string id;
  std::string workspace = "ws-1";
  std::int64_t started = 1767258000;  // 2026-01-01T09:00:00Z
  std::int64_t ended = 1767258300;
  std::optional<std::string> app{}, title{}, project{}, task{}, description{};
  std::int64_t billable = 0;
  std::int64_t created = 1767258300;
};

class SegmentDrainTest : public test::SyncFixture {
 protected:
  void insert(const SegmentRow& r) {
    db.prepare(
          "INSERT INTO pending_segments (id, started_at, ended_at, app_name, window_title, "
          "duration_seconds,"
          " project_id, workspace_id, created_at, task_id, description, billable)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
        .bind(1, r.id)
        .bind(2, r.started)
        .bind(3, r.ended)
        .bind(4, r.app)
        .bind(5, r.title)
        .bind(6, r.ended - r.started)
        .bind(7, r.project)
        .bind(8, r.workspace)
        .bind(9, r.created)
        .bind(10, r.task)
        .bind(11, r.description)
        .bind(12, r.billable)
        .run();
  }
  void insert_n(int n, const std::string& workspace = "ws-1") {
    for (int i = 0; i < n; ++i) {
      SegmentRow r;
      r.id = workspace + "-row-" + std::to_string(1000 + i);
      r.workspace = workspace;
      r.app = "Editor";
      r.created = 1767258300 + i;
      insert(r);
    }
  }
  std::int64_t rows() { return scalar("SELECT COUNT(*) FROM pending_segments"); }
};

TEST_F(SegmentDrainTest, AnEmptyQueueSendsNothingAndBuildsNoClient) {
  insert_n(2, "ws-other");
  context.api_base_url = "";
  auto stats = drain_pending_segments(db, context);
  EXPECT_EQ(stats.uploaded, 0u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.pending, 0u);
  EXPECT_EQ(service.connections(), 0u);
}

TEST_F(SegmentDrainTest, EachRowIsOnePostWithTheExactBodyAndHeaders) {
  struct Case {
    SegmentRow row;
    std::optional<std::string> default_project;
    std::string body;
  };
  const std::string times = R"("endTime":"2026-01-01T09:05:00+00:00",)";
  const std::string start = R"("startTime":"2026-01-01T09:00:00+00:00",)";
  std::vector<Case> cases = {
      {{.id = "r1",
        .app = "Editor",
        .title = "main.cpp",
        .project = "p1",
        .task = "t1",
        .description = "  Review  ",
        .billable = 1},
       std::nullopt,
       R"({"billable":true,"description":"Review",)" + times +
           R"("projectId":"p1","source":"desktop-v1","sourceRef":"r1",)" + start +
           R"("taskId":"t1"})"},
      {{.id = "r2", .app = "Editor", .title = "main.cpp", .description = " \t "},
       "p-default",
       R"({"billable":false,"description":"Editor — main.cpp",)" + times +
           R"("projectId":"p-default","source":"desktop-v1","sourceRef":"r2",)" + start +
           R"("taskId":null})"},
      {{.id = "r3", .app = "Editor", .title = ""},
       std::nullopt,
       R"({"billable":false,"description":"Editor",)" + times +
           R"("projectId":null,"source":"desktop-v1","sourceRef":"r3",)" + start +
           R"("taskId":null})"},
      {{.id = "r4", .title = ""},
       std::nullopt,
       R"({"billable":false,"description":"",)" + times +
           R"("projectId":null,"source":"desktop-v1","sourceRef":"r4",)" + start +
           R"("taskId":null})"},
      {{.id = "r5", .billable = 7},
       std::nullopt,
       R"({"billable":true,"description":"Unknown",)" + times +
           R"("projectId":null,"source":"desktop-v1","sourceRef":"r5",)" + start +
           R"("taskId":null})"},
  };
  for (auto& c : cases) {
    service.clear_requests();
    insert(c.row);
    context.default_project_id = c.default_project;
    auto stats = drain_pending_segments(db, context);
    EXPECT_EQ(stats.uploaded, 1u) << c.row.id;
    auto seen = service.requests_to("POST /time-entries");
    ASSERT_EQ(seen.size(), 1u) << c.row.id;
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].path, "/api/time-entries");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer pmx_token");
    EXPECT_EQ(seen[0].header("x-workspace-id"), "ws-1");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
  }
  EXPECT_EQ(std::string(TIME_ENTRY_SOURCE_TAG).size(), 10u);
}

TEST_F(SegmentDrainTest, AcceptedRowsAreDeletedAndRefusedOnesMarked) {
  struct Case {
    Reply reply;
    bool deleted;
    std::string last_error;
  };
  const Case cases[] = {
      {Reply::json(200, {{"id", "e"}}), true, ""},
      {Reply::status_only(204), true, ""},
      {Reply::text(409, "duplicate"), true, ""},
      {Reply::endless_body(201), true, ""},
      {Reply::text(401, "no token"), false,
       "HTTP 401 Unauthorized on POST /time-entries: no token"},
      {Reply::text(404, "<html>gone</html>"), false,
       "HTTP 404 Not Found on POST /time-entries: <html>gone</html>"},
      {Reply::status_only(413), false, "HTTP 413 Payload Too Large on POST /time-entries: "},
      {Reply::text(429, "slow down"), false,
       "HTTP 429 Too Many Requests on POST /time-entries: slow down"},
      {Reply::text(499, "?"), false, "HTTP 499 <unknown status code> on POST /time-entries: ?"},
      {Reply::text(500, "\xff oops"), false,
       "HTTP 500 Internal Server Error on POST /time-entries: \xEF\xBF\xBD oops"},
      {Reply::truncated_body(503, "partial"), false,
       "HTTP 503 Service Unavailable on POST /time-entries: "},
      {Reply::drop(), false,
       "network: error sending request for url (" + service.base_url() + "/time-entries)"},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM pending_segments");
    insert_n(1);
    service.set_reply("POST /time-entries", c.reply);
    auto stats = drain_pending_segments(db, context);
    EXPECT_EQ(stats.uploaded, c.deleted ? 1u : 0u) << c.last_error;
    EXPECT_EQ(stats.failed, c.deleted ? 0u : 1u) << c.last_error;
    EXPECT_EQ(stats.pending, c.deleted ? 0u : 1u) << c.last_error;
    EXPECT_EQ(rows(), c.deleted ? 0 : 1);
    if (!c.deleted) {
      EXPECT_EQ(text("SELECT last_error FROM pending_segments"), c.last_error);
      EXPECT_EQ(scalar("SELECT attempt_count FROM pending_segments"), 1);
      EXPECT_GT(scalar("SELECT last_attempt_at FROM pending_segments"), 0);
    }
  }
}

TEST_F(SegmentDrainTest, TransportFaultsKeepTheRowWithTheClientsText) {
  fake::FakeService tls({.tls = true});
  std::string closed_base;
  {
    fake::FakeService gone;
    closed_base = gone.base_url();
  }
  service.set_reply("POST /loop/time-entries",
                    Reply::redirect(307, service.base_url() + "/loop/time-entries"));
  struct Case {
    std::string base;
    std::optional<std::string> proxy;
    std::string last_error;
  };
  const Case cases[] = {
      {closed_base, std::nullopt,
       "network: error sending request for url (" + closed_base + "/time-entries)"},
      {tls.base_url(), std::nullopt,
       "network: error sending request for url (" + tls.base_url() + "/time-entries)"},
      {service.base_url() + "/loop", std::nullopt,
       "network: error following redirect for url (" + service.base_url() + "/loop/time-entries)"},
      {"http://service.invalid/api", "http://127.0.0.1:1",
       "network: error sending request for url (http://service.invalid/api/time-entries)"},
  };
  for (const auto& c : cases) {
    db.exec("DELETE FROM pending_segments");
    insert_n(1);
    agent::test::ScopedEnv proxy("HTTP_PROXY", c.proxy);
    context.api_base_url = c.base;
    auto stats = drain_pending_segments(db, context);
    EXPECT_EQ(stats.failed, 1u) << c.base;
    EXPECT_EQ(rows(), 1) << c.base;
    EXPECT_EQ(text("SELECT last_error FROM pending_segments"), c.last_error);
  }
  EXPECT_TRUE(tls.requests().empty());
}

TEST_F(SegmentDrainTest, ARedirectedUploadStaysAnUpload) {
  for (int status : {301, 302, 307, 308}) {
    service.clear_requests();
    insert_n(1);
    service.set_reply("POST /old/time-entries",
                      Reply::redirect(status, service.base_url() + "/time-entries"));
    context.api_base_url = service.base_url() + "/old";
    EXPECT_EQ(drain_pending_segments(db, context).uploaded, 1u) << status;
    auto created = service.requests_to("POST /time-entries");
    ASSERT_EQ(created.size(), 1u) << status;
    EXPECT_EQ(created[0].json().at("sourceRef"), "ws-1-row-1000");
    EXPECT_TRUE(service.requests_to("GET /time-entries").empty()) << status;
  }
}

TEST_F(SegmentDrainTest, ARefusalWithAHugeBodyKeepsOnlyItsStart) {
  insert_n(1);
  service.set_reply("POST /time-entries", Reply::text(413, std::string(10 * 1024 * 1024, 'x')));
  EXPECT_EQ(drain_pending_segments(db, context).failed, 1u);
  EXPECT_EQ(text("SELECT last_error FROM pending_segments"),
            "HTTP 413 Payload Too Large on POST /time-entries: " + std::string(300, 'x'));
}

TEST_F(SegmentDrainTest, ARefusedRowIsNeverGivenUp) {
  insert_n(1);
  service.set_reply("POST /time-entries", Reply::text(500, "down"));
  for (int i = 0; i < 12; ++i) drain_pending_segments(db, context);
  EXPECT_EQ(scalar("SELECT attempt_count FROM pending_segments"), 12);
  service.reset_replies();
  EXPECT_EQ(drain_pending_segments(db, context).uploaded, 1u);
  EXPECT_EQ(rows(), 0);
}

TEST_F(SegmentDrainTest, OnlyTheFirst300CharactersOfARefusalAreKept) {
  insert_n(1);
  std::string body;
  for (int i = 0; i < 1000; ++i) body += i % 2 ? "é" : "a";
  service.set_reply("POST /time-entries", Reply::text(422, body));
  drain_pending_segments(db, context);
  std::string prefix = "HTTP 422 Unprocessable Entity on POST /time-entries: ";
  std::string expected = prefix;
  for (int i = 0; i < 300; ++i) expected += i % 2 ? "é" : "a";
  EXPECT_EQ(text("SELECT last_error FROM pending_segments"), expected);
}

TEST_F(SegmentDrainTest, ARefusalThatEchoesTheTokenIsStoredWithTheTokenRedacted) {
  insert_n(1);
  // Some proxies and debug endpoints answer with the request's headers.
  service.set_handler("POST /time-entries", [](const fake::RecordedRequest& r) {
    return Reply::text(400, "bad request; you sent " + r.header("authorization").value_or(""));
  });
  drain_pending_segments(db, context);
  std::string stored = text("SELECT last_error FROM pending_segments");
  EXPECT_EQ(stored,
            "HTTP 400 Bad Request on POST /time-entries: bad request; you sent Bearer [redacted]");
  EXPECT_EQ(stored.find(context.token), std::string::npos);
}

TEST_F(SegmentDrainTest, OneBatchSendsTheOldestRowsOfItsWorkspace) {
  insert_n(51);
  insert_n(3, "ws-other");
  auto stats = drain_pending_segments(db, context);
  EXPECT_EQ(stats.uploaded, 50u);
  EXPECT_EQ(stats.pending, 1u);
  auto seen = service.requests_to("POST /time-entries");
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.front().json().at("sourceRef"), "ws-1-row-1000");
  EXPECT_EQ(seen.back().json().at("sourceRef"), "ws-1-row-1049");
  EXPECT_EQ(text("SELECT id FROM pending_segments WHERE workspace_id = 'ws-1'"), "ws-1-row-1050");
  EXPECT_EQ(queue::count_pending_segments(db, "ws-other"), 3u);
  // One client per drain: its requests share one connection.
  EXPECT_EQ(service.connections(), 1u);
}

TEST_F(SegmentDrainTest, ARowsOwnRefusalLetsTheOthersGoButOneEveryRowWouldGetEndsTheDrain) {
  // The second of three rows meets the reply. A verdict on that row alone leaves the third to
  // be tried; a refusal every later row would get alike, or no answer, ends the drain there,
  // and the third is neither sent nor marked.
  struct Case {
    Reply reply;
    tracker::DrainEnd end;
    std::string last_error;
  };
  const std::string no_answer =
      "network: error sending request for url (" + service.base_url() + "/time-entries)";
  const Case cases[] = {
      {Reply::text(400, "bad"), tracker::DrainEnd::Batch,
       "HTTP 400 Bad Request on POST /time-entries: bad"},
      {Reply::text(404, "gone"), tracker::DrainEnd::Batch,
       "HTTP 404 Not Found on POST /time-entries: gone"},
      {Reply::text(422, "no"), tracker::DrainEnd::Batch,
       "HTTP 422 Unprocessable Entity on POST /time-entries: no"},
      {Reply::text(401, "token revoked"), tracker::DrainEnd::Credentials,
       "HTTP 401 Unauthorized on POST /time-entries: token revoked"},
      {Reply::text(403, "not a member"), tracker::DrainEnd::Credentials,
       "HTTP 403 Forbidden on POST /time-entries: not a member"},
      {Reply::text(429, "slow down"), tracker::DrainEnd::Throttled,
       "HTTP 429 Too Many Requests on POST /time-entries: slow down"},
      {Reply::text(503, "busy"), tracker::DrainEnd::Throttled,
       "HTTP 503 Service Unavailable on POST /time-entries: busy"},
      {Reply::text(500, "oops"), tracker::DrainEnd::ServerError,
       "HTTP 500 Internal Server Error on POST /time-entries: oops"},
      {Reply::text(502, "proxy"), tracker::DrainEnd::ServerError,
       "HTTP 502 Bad Gateway on POST /time-entries: proxy"},
      {Reply::hang(), tracker::DrainEnd::Unanswered, no_answer},
  };
  context.request_timeout = std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_error);
    db.exec("DELETE FROM pending_segments");
    service.clear_requests();
    service.reset_replies();
    insert_n(3);
    service.push_reply("POST /time-entries", Reply::json(201, {{"id", "a"}}));
    service.push_reply("POST /time-entries", c.reply);
    auto stats = drain_pending_segments(db, context);
    const bool ends = c.end != tracker::DrainEnd::Batch;
    EXPECT_EQ(stats.end, c.end);
    EXPECT_EQ(stats.uploaded, ends ? 1u : 2u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.pending, ends ? 2u : 1u);
    // The refusal that ended the drain is the refused row's own message.
    const bool refusal_end = ends && c.end != tracker::DrainEnd::Unanswered;
    EXPECT_EQ(stats.refusal, refusal_end ? c.last_error : "");
    EXPECT_EQ(stats.retry_after, std::nullopt);
    std::vector<std::string> sent;
    for (const auto& r : service.requests_to("POST /time-entries"))
      sent.push_back(r.json()["sourceRef"]);
    std::vector<std::string> expected = {"ws-1-row-1000", "ws-1-row-1001"};
    if (!ends) expected.push_back("ws-1-row-1002");
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(text("SELECT last_error FROM pending_segments WHERE id = 'ws-1-row-1001'"),
              c.last_error);
    EXPECT_EQ(scalar("SELECT attempt_count FROM pending_segments WHERE id = 'ws-1-row-1001'"), 1);
    if (ends) {
      EXPECT_EQ(scalar("SELECT attempt_count FROM pending_segments WHERE id = 'ws-1-row-1002'"), 0)
          << "an untried row is not marked";
    }
  }
}

TEST_F(SegmentDrainTest, AThrottledDrainCarriesTheWaitItsAnswerAskedFor) {
  struct Case {
    Reply reply;
    std::optional<std::chrono::seconds> wait;
  };
  Case cases[] = {
      {Reply::text(429, "later"), std::nullopt},
      {Reply::text(429, "later"), std::chrono::seconds(120)},
      {Reply::text(503, "later"), std::chrono::seconds(3600)},
      {Reply::text(503, "later"), std::chrono::seconds(3600)},
  };
  cases[1].reply.headers = {{"Retry-After", "120"}};
  cases[2].reply.headers = {{"Retry-After", "86400"}};
  // An HTTP date two hours ahead is held at the hour too.
  cases[3].reply.headers = {{"Retry-After", fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT",
                                                        fmt::gmtime(std::time(nullptr) + 7200))}};
  for (const auto& c : cases) {
    db.exec("DELETE FROM pending_segments");
    service.reset_replies();
    insert_n(2);
    service.set_reply("POST /time-entries", c.reply);
    auto stats = drain_pending_segments(db, context);
    EXPECT_EQ(stats.end, tracker::DrainEnd::Throttled);
    EXPECT_EQ(stats.retry_after, c.wait);
    EXPECT_EQ(stats.failed, 1u);
  }
}

TEST_F(SegmentDrainTest, UnusableBaseUrlsMarkRowsWithABuilderError) {
  const std::pair<std::string, std::string> cases[] = {
      {"///", "network: builder error"},
      {"localhost:8080/api", "network: builder error for url (localhost:8080/api/time-entries)"},
  };
  for (const auto& [base, message] : cases) {
    db.exec("DELETE FROM pending_segments");
    insert_n(1);
    context.api_base_url = base;
    EXPECT_EQ(drain_pending_segments(db, context).failed, 1u);
    EXPECT_EQ(text("SELECT last_error FROM pending_segments"), message);
  }
  EXPECT_EQ(service.connections(), 0u);
}

TEST_F(SegmentDrainTest, AnUnreadableRowDoesNotHoldBackTheRowsAfterIt) {
  insert_n(1);
  db.exec(
      "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id, "
      "created_at)"
      " VALUES ('bad', 'yesterday', 1, 1, 'ws-1', 1)");
  auto stats = drain_pending_segments(db, context);
  EXPECT_EQ(stats.uploaded, 1u);
  EXPECT_EQ(stats.pending, 1u);
  EXPECT_EQ(service.requests_to("POST /time-entries").size(), 1u);
  EXPECT_EQ(text("SELECT id FROM pending_segments"), "bad");
}

// The drain's accepted rows are deleted in one commit. When it fails, every one of them stays
// remembered: the drain reports the error, and the next one deletes them before it reads and
// sends none of them again.
TEST_F(SegmentDrainTest, AFailedDeleteOfTheAcceptedRowsIsRetriedBeforeTheNextBatchIsSent) {
  insert_n(3);
  db.exec(
      "CREATE TEMP TRIGGER keep_second BEFORE DELETE ON pending_segments WHEN OLD.id = "
      "'ws-1-row-1001'"
      " BEGIN SELECT RAISE(FAIL, 'disk said no'); END");
  try {
    drain_pending_segments(db, context);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "disk said no");
  }
  EXPECT_EQ(service.requests_to("POST /time-entries").size(), 3u);
  EXPECT_EQ(scalar("SELECT SUM(attempt_count) FROM pending_segments"), 0);
  EXPECT_EQ(rows(), 3);  // rolled back together

  // While the delete still fails, the next drain sends nothing.
  EXPECT_THROW(drain_pending_segments(db, context), Error);
  EXPECT_EQ(service.requests_to("POST /time-entries").size(), 3u);

  db.exec("DROP TRIGGER keep_second");
  insert({.id = "later", .started = 1767259000, .ended = 1767259300});
  auto stats = drain_pending_segments(db, context);
  EXPECT_EQ(stats.uploaded, 1u);
  EXPECT_EQ(stats.pending, 0u);
  ASSERT_EQ(service.requests_to("POST /time-entries").size(), 4u);
  EXPECT_EQ(service.requests_to("POST /time-entries").back().json().at("sourceRef"), "later");
  EXPECT_EQ(rows(), 0);
}

TEST_F(SegmentDrainTest, ATimeBeyondTheRepresentableRangeReadsAsNow) {
  insert({.id = "far", .started = 1767258000, .ended = 999999999999999});
  drain_pending_segments(db, context);
  auto body = service.requests_to("POST /time-entries").at(0).json();
  auto end = time_text::parse_rfc3339(body.at("endTime").get<std::string>());
  ASSERT_TRUE(end);
  EXPECT_LT(std::chrono::abs(*end - time_text::Clock::now()), std::chrono::minutes(1));
}

}  // namespace
}  // namespace agent::sync
