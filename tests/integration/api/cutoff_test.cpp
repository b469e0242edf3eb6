// A client's cutoff over real HTTP: a request in flight when it comes ends then, whatever the
// client's timeout, and once it has passed nothing more goes on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/api_client.h"
#include "api/service_request.h"
#include "fake_service/fake_service.h"
#include "support/temp_dir.h"

namespace agent::api {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using fake::Reply;

class CutoffTest : public ::testing::Test {
 protected:
  test::NoProxyEnv no_proxy_vars;
  fake::FakeService service;
  std::atomic<SteadyClock::rep> cutoff_at{0};  // 0: none yet

  ApiClient client(std::chrono::milliseconds timeout) {
    return build_api_client(timeout, [this]() -> std::optional<SteadyClock::time_point> {
      auto at = cutoff_at.load();
      if (at == 0) return std::nullopt;
      return SteadyClock::time_point(SteadyClock::duration(at));
    });
  }
  void cut_off_at(SteadyClock::time_point t) { cutoff_at = t.time_since_epoch().count(); }
  ApiRequest post(ApiClient& c) {
    auto r = service_request(c, {service.base_url(), "pmx_token", "ws-1"}, Method::Post,
                             "/time-entries", "content-type");
    with_json_body(r, {{"a", 1}});
    return r;
  }
};

TEST_F(CutoffTest, ARequestInFlightEndsAtACutoffSetWhileItWaits) {
  service.set_reply("POST /time-entries", Reply::hang());
  auto c = client(60s);
  auto request = post(c);
  std::thread later([&] {
    ASSERT_TRUE(service.wait_for_requests(1, "POST /time-entries"));
    cut_off_at(SteadyClock::now() + 200ms);
  });
  const auto started = SteadyClock::now();
  EXPECT_THROW(send(request), RequestCancelled);
  later.join();
  // Far from the client's own minute: the cutoff, seen within about a second, ended it.
  EXPECT_LT(SteadyClock::now() - started, 20s);
}

TEST_F(CutoffTest, ACutoffKnownBeforeTheRequestBoundsItAndAPastOneSendsNothing) {
  service.set_reply("POST /time-entries", Reply::hang());
  auto c = client(60s);
  const auto cutoff = SteadyClock::now() + 300ms;
  cut_off_at(cutoff);
  auto request = post(c);
  try {
    send(request);
    ADD_FAILURE() << "a hung request was answered";
  } catch (const RequestCancelled& e) {
    EXPECT_EQ(std::string(e.what()),
              "error sending request for url (" + service.base_url() + "/time-entries)");
  }
  EXPECT_EQ(service.requests_to("POST /time-entries").size(), 1u);

  // Past the cutoff the next request never leaves. (libcurl's own timer, set to the cutoff,
  // may end the first one a millisecond early.)
  std::this_thread::sleep_until(cutoff);
  EXPECT_THROW(send(post(c)), RequestCancelled);
  EXPECT_EQ(service.requests_to("POST /time-entries").size(), 1u);
}

TEST_F(CutoffTest, AnAnswerThatCameBeforeTheCutoffIsKeptAndOtherFailuresStayPlain) {
  auto c = client(60s);
  cut_off_at(SteadyClock::now() + 1h);
  EXPECT_EQ(send(post(c)).status, 201);

  // The client's own timeout before the cutoff is an ordinary send failure.
  service.set_reply("POST /time-entries", Reply::hang());
  auto quick = client(300ms);
  try {
    send(post(quick));
    ADD_FAILURE() << "a hung request was answered";
  } catch (const RequestCancelled&) {
    ADD_FAILURE() << "the timeout was taken for the cutoff";
  } catch (const TransportError&) {
  }
}

}  // namespace
}  // namespace agent::api
