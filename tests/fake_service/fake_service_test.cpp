// The fake service's own rules that other tests lean on: endpoint names, the order of
// scripted answers, delays and recording.
#include "fake_service/fake_service.h"

#include <gtest/gtest.h>

#include "api/api_client.h"
#include "support/temp_dir.h"

namespace agent::fake {
namespace {

using namespace std::chrono_literals;

TEST(FakeServiceEndpoints, NamesMatchMethodAndPathBelowTheApiPrefix) {
  auto req = [](std::string method, std::string path) {
    RecordedRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
  };
  EXPECT_TRUE(matches_endpoint(req("POST", "/api/time-entries"), "POST /time-entries"));
  EXPECT_FALSE(matches_endpoint(req("GET", "/api/time-entries"), "POST /time-entries"));
  EXPECT_FALSE(matches_endpoint(req("POST", "/time-entries"), "POST /time-entries"));
  EXPECT_FALSE(matches_endpoint(req("POST", "/api/time-entries/"), "POST /time-entries"));
  EXPECT_TRUE(matches_endpoint(req("PATCH", "/api/time-entries/e%201"), "PATCH /time-entries/{}"));
  EXPECT_TRUE(matches_endpoint(req("GET", "/api/projects/p1/tasks"), "GET /projects/{}/tasks"));
  EXPECT_FALSE(matches_endpoint(req("GET", "/api/projects/p1/x/tasks"), "GET /projects/{}/tasks"));
  EXPECT_TRUE(matches_endpoint(req("GET", "/api/timer/"), "GET /timer/"));
  EXPECT_FALSE(matches_endpoint(req("GET", "/api/timer"), "GET /timer/"));
}

class FakeServiceTest : public ::testing::Test {
 protected:
  test::NoProxyEnv no_proxy_;
  FakeService service;

  int get(const std::string& path) {
    auto client = api::build_api_client(5s);
    return api::send(api::new_api_request(client, api::Method::Get, service.base_url() + path))
        .status;
  }
};

TEST_F(FakeServiceTest, QueuedAnswersComeFirstThenTheStandingOneThenTheDefault) {
  service.set_reply("GET /me", Reply::status_only(500));
  service.push_reply("GET /me", Reply::status_only(401));
  service.push_reply("GET /me", Reply::status_only(429));
  EXPECT_EQ(get("/me"), 401);
  EXPECT_EQ(get("/me"), 429);
  EXPECT_EQ(get("/me"), 500);
  service.reset_replies();
  EXPECT_EQ(get("/me"), 200);
  EXPECT_EQ(get("/nothing-here"), 404);
}

TEST_F(FakeServiceTest, RecordsQueryHeadersAndBodyAndHonoursADelay) {
  service.set_reply("GET /time-entries",
                    Reply::json(200, {{"items", nlohmann::json::array()}}).after(200ms));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/time-entries?from=a%20b&to=c"), 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
  ASSERT_TRUE(service.wait_for_requests(1, "GET /time-entries", 1s));
  auto r = service.requests().at(0);
  EXPECT_EQ(r.path, "/api/time-entries");
  EXPECT_EQ(r.query, "from=a%20b&to=c");
  EXPECT_TRUE(r.header("host"));
  EXPECT_FALSE(service.wait_for_requests(2, "", 50ms));
}

}  // namespace
}  // namespace agent::fake
