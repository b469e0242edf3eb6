// A caller's code that throws while libcurl is reading the answer: the exception reaches the
// caller of send, as it would without C code in between, and the client goes on serving.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/api_client.h"
#include "fake_service/fake_service.h"
#include "support/temp_dir.h"

namespace agent::api {
namespace {

using fake::FakeService;
using fake::Reply;

class CallbackFailureTest : public ::testing::Test {
 protected:
  test::NoProxyEnv no_proxy_vars;
  FakeService service;

  ApiRequest me(ApiClient& client) {
    auto r = new_api_request(client, Method::Get, api_url(service.base_url(), "/me"));
    with_bearer_token(r, "pmx_secret");
    with_workspace_header(r, "ws-1");
    with_json_header(r, "accept");
    return r;
  }
};

TEST_F(CallbackFailureTest, AThrowingBodyRuleReachesTheCallerAndTheClientStaysUsable) {
  // Bodies of each size: the rule is first asked while libcurl hands over the body (or, for an
  // empty one, while it reports progress).
  for (const Reply& reply :
       {Reply::json(200, {{"user", {{"id", "u-1"}}}}),
        Reply::text(200, std::string(256 * 1024, 'x')), Reply::status_only(200)}) {
    service.set_reply("GET /me", reply);
    auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
    std::string thrown = "(nothing thrown)";
    try {
      send(me(client), [](int) -> bool { throw std::logic_error("the rule broke"); });
    } catch (const std::logic_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, "the rule broke") << reply.body.size();
    service.set_reply("GET /me", Reply::json(200, {{"ok", true}}));
    auto response = send(me(client));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(read_json_body(response), nlohmann::json({{"ok", true}}));
  }
}

}  // namespace
}  // namespace agent::api
