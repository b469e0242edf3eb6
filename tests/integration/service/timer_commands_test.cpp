#include "service/timer_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "secrets/token_store.h"
#include "service/running_timer.h"
#include "service_fixture.h"

namespace agent::service::test {
namespace {

using fake::Reply;
using nlohmann::json;

class TimerCommands : public ServiceCommandTest {};

void expect_service_headers(const fake::RecordedRequest& r, const char* json_header) {
  EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(r.header("x-workspace-id"), "ws-1");
  EXPECT_EQ(r.header(json_header), "application/json");
}

TEST_F(TimerCommands, StartSendsBillableFromSettingsAndTheDescriptionAsReceived) {
  struct Case {
    bool billable;
    std::optional<std::string> description;
    const char* body;
  } cases[] = {
      {false, std::nullopt, R"({"billable":false,"description":""})"},
      {true, std::nullopt, R"({"billable":true,"description":""})"},
      {false, "", R"({"billable":false,"description":""})"},
      {true, "  Fix the \"login\" bug  ",
       R"({"billable":true,"description":"  Fix the \"login\" bug  "})"},
  };
  for (const auto& c : cases) {
    pair(service.base_url(), "ws-1", "tok-1", c.billable);
    service.clear_requests();
    EXPECT_EQ(cmd_timer_start(c.description), nullptr);
    auto seen = service.requests_to("POST /timer/start");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    expect_service_headers(seen[0], "content-type");
  }
}

TEST_F(TimerCommands, StartIsNotBillableWhenTheSettingsTurnUnreadableAfterTheCredentials) {
  secrets::store_token("tok-1");
  // The first read of settings.json (the credentials') gets a billable pairing; every later
  // open is refused by a fanotify permission watch, so the billable read fails.
  const auto path = home.config_dir() / "settings.json";
  std::filesystem::create_directories(home.config_dir());
  const std::string pairing =
      R"({"api_base_url":")" + service.base_url() +
      R"(","workspace_id":"ws-1","default_billable":true,"idle_threshold_seconds":300,)"
      R"("capture_interval_seconds":10,"autostart":false})";
  agent::test::write_file(path, pairing);
  int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
  if (watch < 0) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN";
  ASSERT_EQ(fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int opens = 0;
    while (!done) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = ::read(watch, buf, sizeof buf);
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(m, n);
           m = FAN_EVENT_NEXT(m, n)) {
        fanotify_response answer{m->fd, static_cast<__u32>(++opens == 1 ? FAN_ALLOW : FAN_DENY)};
        (void)!::write(watch, &answer, sizeof answer);
        if (m->fd >= 0) ::close(m->fd);
      }
    }
  });
  std::string error;
  try {
    EXPECT_EQ(cmd_timer_start("x"), nullptr);
  } catch (const std::exception& e) {
    error = e.what();
  }
  done = true;
  writer.join();
  ::close(watch);
  EXPECT_EQ(error, "");
  auto seen = service.requests_to("POST /timer/start");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"billable":false,"description":"x"})");
}

TEST_F(TimerCommands, StopSendsTheFixedEmptyObject) {
  pair();
  EXPECT_EQ(cmd_timer_stop(), nullptr);
  auto seen = service.requests_to("POST /timer/stop");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/timer/stop");
  EXPECT_EQ(seen[0].body, "{}");
  expect_service_headers(seen[0], "content-type");
}

TEST_F(TimerCommands, UpdateDescriptionPatchesTheEntryOnItsOwnPathSegment) {
  pair();
  struct Case {
    const char* entry_id;
    const char* path;
  } cases[] = {
      {"entry-1", "/api/time-entries/entry-1"},
      {"e 1", "/api/time-entries/e%201"},
      // An id cannot move the request to another endpoint or add a query.
      {"../../projects?x=1#y", "/api/time-entries/..%2F..%2Fprojects%3Fx%3D1%23y"},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    EXPECT_EQ(cmd_timer_update_description(c.entry_id, " new text "), nullptr);
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u) << c.entry_id;
    EXPECT_EQ(seen[0].method, "PATCH");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].body, R"({"description":" new text "})");
    expect_service_headers(seen[0], "content-type");
  }
  service.clear_requests();
  EXPECT_EQ(error_of([] { cmd_timer_update_description("..", "x"); }),
            "refusing \"..\" as an id in a URL path");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(TimerCommands, WritesSucceedOnAny2xxAndReportOtherStatuses) {
  pair();
  struct Case {
    const char* endpoint;
    std::function<void()> call;
    int status;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {"POST /timer/start", [] { cmd_timer_start(std::nullopt); }, 204, nullptr},
      {"POST /timer/stop", [] { cmd_timer_stop(); }, 204, nullptr},
      {"PATCH /time-entries/{}", [] { cmd_timer_update_description("e1", "d"); }, 204, nullptr},
      {"POST /timer/start", [] { cmd_timer_start("x"); }, 201, nullptr},
      {"POST /timer/stop", [] { cmd_timer_stop(); }, 409, "HTTP 409 Conflict on POST /timer/stop"},
      {"POST /timer/start", [] { cmd_timer_start("x"); }, 401,
       "HTTP 401 Unauthorized on POST /timer/start"},
      {"POST /timer/start", [] { cmd_timer_start("x"); }, 500,
       "HTTP 500 Internal Server Error on POST /timer/start"},
      {"PATCH /time-entries/{}", [] { cmd_timer_update_description("e 1", "d"); }, 404,
       "HTTP 404 Not Found on PATCH /time-entries/e 1"},
      {"POST /timer/stop", [] { cmd_timer_stop(); }, 499,
       "HTTP 499 <unknown status code> on POST /timer/stop"},
  };
  for (const auto& c : cases) {
    // A body that is not JSON shows that writes never read it.
    service.push_reply(c.endpoint, Reply::text(c.status, "<html>not json</html>", "text/html"));
    if (c.error == nullptr) {
      EXPECT_NO_THROW(c.call()) << c.endpoint << " " << c.status;
    } else {
      EXPECT_EQ(error_of(c.call), c.error);
    }
  }
}

TEST_F(TimerCommands, StatusMapsAnyAnswerShape) {
  pair();
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"null", R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {"{}", R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {R"([{"startTime":"2026-03-01T08:00:00Z"}])",
       R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {R"({"id":"e-1","startTime":"2026-03-01T08:00:00.000Z","description":"Bugs","endTime":null})",
       R"({"running":true,"startTime":"2026-03-01T08:00:00.000Z","description":"Bugs","entryId":"e-1"})"},
      {R"({"startTime":""})",
       R"({"running":true,"startTime":"","description":null,"entryId":null})"},
      {R"({"startTime":"2026-03-01T08:00:00Z","id":42})",
       R"({"running":true,"startTime":"2026-03-01T08:00:00Z","description":null,"entryId":null})"},
  };
  for (const auto& c : cases) {
    service.push_reply("GET /timer/", Reply::text(200, c.body, "application/json"));
    EXPECT_EQ(cmd_timer_status().dump(), c.expected) << c.body;
  }
  auto seen = service.requests_to("GET /timer/");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/api/timer/");
  expect_service_headers(seen[0], "accept");
}

TEST_F(TimerCommands, StatusFailuresCarryTheirTexts) {
  pair();
  struct Case {
    Reply reply;
    const char* error;
  } cases[] = {
      {Reply::status_only(200), "error decoding response body"},
      {Reply::text(200, "<html><body>Bad gateway</body></html>", "text/html"),
       "error decoding response body"},
      {Reply::truncated_body(200, R"({"startTime":"2026)"), "error decoding response body"},
      {Reply::json(500, {{"error", "boom"}}), "HTTP 500 Internal Server Error on GET /timer/"},
      {Reply::json(401, {{"error", "unauthorized"}}), "HTTP 401 Unauthorized on GET /timer/"},
      {Reply::status_only(204), "error decoding response body"},
  };
  for (auto& c : cases) {
    service.push_reply("GET /timer/", std::move(c.reply));
    EXPECT_EQ(error_of([] { fetch_running_timer(); }), c.error);
  }
}

TEST_F(TimerCommands, TransportFailuresAreNetworkErrorsWithTheUrl) {
  pair(service.base_url() + "///");
  service.set_reply("POST /timer/stop", Reply::drop());
  EXPECT_EQ(error_of([] { cmd_timer_stop(); }),
            "network: error sending request for url (" + service.origin() + "/api/timer/stop)");
  service.set_reply("GET /timer/", Reply::drop());
  EXPECT_EQ(error_of([] { cmd_timer_status(); }),
            "network: error sending request for url (" + service.origin() + "/api/timer/)");
}

TEST_F(TimerCommands, UnusableBaseUrlsSendNothing) {
  for (const char* base : {"", "///", "not a url"}) {
    pair(base);
    EXPECT_EQ(error_of([] { cmd_timer_start(std::nullopt); }), "network: builder error") << base;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(TimerCommands, AServiceThatNeverAnswersFailsAfterTheCommandTimeout) {
  pair();
  service.set_reply("POST /timer/start", Reply::hang());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { cmd_timer_start("x"); }),
            "network: error sending request for url (" + service.base_url() + "/timer/start)");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

}  // namespace
}  // namespace agent::service::test
