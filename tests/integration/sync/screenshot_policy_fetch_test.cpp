// GET /screenshots/agent-config against the fake service: the request and its failure texts.
#include <gtest/gtest.h>

#include "core/error.h"
#include "sync/screenshot_policy.h"
#include "upload_fixture.h"

namespace agent::sync::test {
namespace {

using PolicyFetch = UploadFixture;

std::pair<std::string, std::string> failure(const tracker::SyncContext& context) {
  try {
    fetch_screenshot_agent_config(context);
  } catch (const std::exception& e) {
    return {outermost_message(e), error_chain(e)};
  }
  return {"no failure", ""};
}

TEST_F(PolicyFetch, ReadsThePolicyWithTheAgentsHeaders) {
  service.set_reply("GET /screenshots/agent-config",
                    fake::Reply::json(200, {{"enabled", true},
                                            {"intervalSeconds", 0},
                                            {"jpegQuality", 0},
                                            {"captureAllMonitors", false},
                                            {"onlyWhileTimerRunning", true},
                                            {"excludedApps", {"Slack", ""}},
                                            {"version", 3}}));
  for (const std::string& base :
       {service.base_url(), service.base_url() + "/", service.base_url() + "//"}) {
    context.api_base_url = base;
    const tracker::AgentScreenshotConfig c = fetch_screenshot_agent_config(context);
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.interval_seconds, 0u);
    EXPECT_EQ(c.excluded_apps, (std::vector<std::string>{"Slack", ""}));
    EXPECT_FALSE(c.blur);
  }
  const auto seen = service.requests_to("GET /screenshots/agent-config");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, "/api/screenshots/agent-config");
    EXPECT_EQ(r.header("authorization"), "Bearer pmx_token");
    EXPECT_EQ(r.header("x-workspace-id"), "ws-1");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(PolicyFetch, FailuresHaveTheirFixedOutermostMessage) {
  struct Case {
    fake::Reply reply;
    std::string outer;
    std::string chain_part;  // found somewhere beneath
  };
  const Case cases[] = {
      {fake::Reply::text(401, "token revoked"),
       "GET /screenshots/agent-config returned HTTP 401 Unauthorized", ""},
      {fake::Reply::status_only(404), "GET /screenshots/agent-config returned HTTP 404 Not Found",
       ""},
      {fake::Reply::drop(), "GET /screenshots/agent-config", "error sending request"},
      {fake::Reply::status_only(200), "parsing agent-config JSON", "parse_error"},
      {fake::Reply::text(200, "[true,60,70]", "application/json"), "parsing agent-config JSON",
       "invalid length 3, expected struct AgentScreenshotConfig with 7 elements"},
      {fake::Reply::text(200, R"({"enabled":true,"intervalSeconds":300.0})", "text/html"),
       "parsing agent-config JSON", "expected u64"},
      {fake::Reply::text(200, R"({"enabled":true})"), "parsing agent-config JSON",
       "missing field `intervalSeconds`"},
      {fake::Reply::truncated_body(200, R"({"enabled":tr)"), "parsing agent-config JSON", ""},
  };
  for (const auto& c : cases) {
    service.set_reply("GET /screenshots/agent-config", c.reply);
    const auto [outer, chain] = failure(context);
    EXPECT_EQ(outer, c.outer) << chain;
    EXPECT_NE(chain.find(c.chain_part), std::string::npos) << chain;
  }
}

TEST_F(PolicyFetch, ARefusedStatusIsNotReadFurther) {
  // An endless body would hold the read until the timeout if it were waited for.
  service.set_reply("GET /screenshots/agent-config", fake::Reply::endless_body(503));
  context.request_timeout = std::chrono::seconds(5);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(context).first,
            "GET /screenshots/agent-config returned HTTP 503 Service Unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(PolicyFetch, AnUnusableBaseUrlIsATransportFailure) {
  context.api_base_url = "not a url";
  EXPECT_EQ(failure(context).first, "GET /screenshots/agent-config");
}

}  // namespace
}  // namespace agent::sync::test
