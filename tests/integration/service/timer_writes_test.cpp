// The timer's three writes against a service that redirects or answers slowly: a write is
// never turned into another request, never sent to another server, and never waits for an
// answer body it does not need.
#include <chrono>
#include <functional>

#include "service/timer_commands.h"
#include "service_fixture.h"

namespace agent::service::test {
namespace {

using fake::Reply;
using namespace std::chrono_literals;

struct TimerWrite {
  const char* name;
  const char* endpoint;   // as the fake service names it
  const char* wire_path;  // the path the write goes to below /api
  std::function<void()> call;
};

const TimerWrite kWrites[] = {
    {"start", "POST /timer/start", "/timer/start", [] { cmd_timer_start(std::string("d")); }},
    {"stop", "POST /timer/stop", "/timer/stop", [] { cmd_timer_stop(); }},
    {"description", "PATCH /time-entries/{}", "/time-entries/e-1",
     [] { cmd_timer_update_description("e-1", "new text"); }},
};

class TimerWrites : public ServiceCommandTest {
 protected:
  void SetUp() override { pair(); }
};

TEST_F(TimerWrites, A303IsARefusalAndNothingIsReadInstead) {
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.name);
    service.reset_replies();
    service.clear_requests();
    service.set_reply(w.endpoint, Reply::redirect(303, service.base_url() + "/timer/"));
    EXPECT_EQ(error_of(w.call),
              std::string("HTTP 303 See Other on ") + (std::string(w.endpoint).starts_with("PATCH")
                                                           ? "PATCH /time-entries/e-1"
                                                           : w.endpoint));
    EXPECT_EQ(service.requests().size(), 1u) << "the write was followed by another request";
  }
}

TEST_F(TimerWrites, A307ToAnotherServerIsNotFollowed) {
  fake::FakeService other;
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.name);
    service.reset_replies();
    service.set_reply(w.endpoint, Reply::redirect(307, other.base_url() + w.wire_path));
    std::string error = error_of(w.call);
    EXPECT_TRUE(error.starts_with("network: error following redirect for url (" +
                                  service.base_url() + w.wire_path + ")"))
        << error;
  }
  EXPECT_TRUE(other.requests().empty()) << "token, workspace or body reached the other server";
}

TEST_F(TimerWrites, A307OnTheSameServerKeepsMethodAndBody) {
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.name);
    service.reset_replies();
    service.clear_requests();
    service.set_reply(w.endpoint, Reply::redirect(307, service.base_url() + "/moved"));
    const std::string method = std::string(w.endpoint).substr(0, std::string(w.endpoint).find(' '));
    service.set_reply(method + " /moved", Reply::status_only(204));
    EXPECT_NO_THROW(w.call());
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, method);
    EXPECT_EQ(seen[1].path, "/api/moved");
    EXPECT_EQ(seen[1].body, seen[0].body);
    EXPECT_EQ(seen[1].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[1].header("x-workspace-id"), "ws-1");
  }
}

TEST_F(TimerWrites, ABodyThatNeverEndsDoesNotHoldTheWrite) {
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.name);
    service.set_reply(w.endpoint, Reply::endless_body(200));
    auto started = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(w.call());
    // Reading the body would end only at the 10 s command timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

}  // namespace
}  // namespace agent::service::test
