// The request conventions over real HTTP on loopback, against the fake service.
#include "api/api_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fake_service/fake_service.h"
#include "support/temp_dir.h"

namespace agent::api {
namespace {

using fake::FakeService;
using fake::Reply;
using namespace std::chrono_literals;

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// No proxy from the machine's environment interferes unless a test sets one.
class ApiClientTest : public ::testing::Test {
 protected:
  test::NoProxyEnv no_proxy_vars;
  FakeService service;

  ApiRequest json_request(ApiClient& client, Method method, const std::string& path,
                          const std::string& third = "accept") {
    auto r = new_api_request(client, method, api_url(service.base_url() + "/", path));
    with_bearer_token(r, "pmx_secret");
    with_workspace_header(r, "ws-1");
    with_json_header(r, third);
    return r;
  }
};

std::string send_error(const ApiRequest& r, const WantBody& want = {}) {
  try {
    send(r, want);
  } catch (const TransportError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(ApiClientTest, SendsTheConventionalHeadersAndASortedCompactBody) {
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  auto r = json_request(client, Method::Post, "/timer/start", "content-type");
  with_json_body(r, nlohmann::json{{"description", "a b"}, {"billable", false}});
  auto response = send(r);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(read_json_body(response).at("id"), "timer-entry-1");

  auto seen = service.requests_to("POST /timer/start");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"billable":false,"description":"a b"})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer pmx_secret");
  EXPECT_EQ(seen[0].header("x-workspace-id"), "ws-1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_FALSE(seen[0].header("user-agent"));
  EXPECT_FALSE(seen[0].header("accept-encoding"));
  EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(ApiClientTest, AReadDeclaresJsonAndATextBodyGoesAsItStands) {
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  send(json_request(client, Method::Get, "/timer/"));
  auto stop = json_request(client, Method::Post, "/timer/stop", "content-type");
  with_text_body(stop, "{}");
  send(stop);
  auto patch =
      json_request(client, Method::Patch, "/time-entries/" + path_segment("e 1"), "content-type");
  with_json_body(patch, nlohmann::json{{"description", "d"}});
  send(patch);

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/timer/");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].path, "/api/time-entries/e%201");
  EXPECT_EQ(seen[2].body, R"({"description":"d"})");
}

TEST_F(ApiClientTest, RequestsOfOneClientShareAConnectionAndClientsDoNot) {
  {
    auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
    for (int i = 0; i < 3; ++i) send(json_request(client, Method::Get, "/me"));
  }
  auto other = build_api_client(COMMAND_HTTP_TIMEOUT);
  send(json_request(other, Method::Get, "/me"));
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
  EXPECT_NE(seen[2].connection, seen[3].connection);
}

TEST_F(ApiClientTest, BuilderErrorsSendNothing) {
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  struct Case {
    std::string base, token, workspace, expected;
  };
  const Case cases[] = {
      {"", "t", "w", "builder error"},
      {"///", "t", "w", "builder error"},
      {"svc.example/api", "t", "w", "builder error"},
      {"localhost:8080/api", "t", "w", "builder error for url (localhost:8080/api/me)"},
      {"ftp://127.0.0.1/api", "t", "w", "builder error for url (ftp://127.0.0.1/api/me)"},
      {service.base_url(), "line\nbreak", "w", "builder error"},
      {service.base_url(), "t", "w\r", "builder error"},
  };
  for (const auto& c : cases) {
    auto r = new_api_request(client, Method::Get, api_url(c.base, "/me"));
    with_bearer_token(r, c.token);
    with_workspace_header(r, c.workspace);
    with_json_header(r, "accept");
    EXPECT_EQ(send_error(r), c.expected) << c.base;
  }
  EXPECT_EQ(service.connections(), 0u);
}

TEST_F(ApiClientTest, ATabInATokenIsAValidHeaderValue) {
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  auto r = new_api_request(client, Method::Get, service.base_url() + "/me");
  with_bearer_token(r, " tab\there ");
  send(r);
  EXPECT_EQ(service.requests().at(0).header("authorization"), "Bearer  tab\there ");
}

TEST_F(ApiClientTest, AnyFinalStatusIsAResponse) {
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  for (int status : {204, 304, 401, 404, 409, 413, 429, 499, 500, 503}) {
    service.push_reply("GET /me", status == 204 || status == 304
                                      ? Reply::status_only(status)
                                      : Reply::text(status, "<html>no</html>"));
    auto response = send(json_request(client, Method::Get, "/me"));
    EXPECT_EQ(response.status, status);
  }
}

TEST_F(ApiClientTest, UnreadableBodiesAreDecodeFailures) {
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  const Reply replies[] = {Reply::status_only(200), Reply::text(200, "<html></html>"),
                           Reply::text(200, R"({"user": {"id": )"),
                           Reply::truncated_body(200, R"({"user":)")};
  for (const auto& reply : replies) {
    service.push_reply("GET /me", reply);
    auto response = send(json_request(client, Method::Get, "/me"));
    EXPECT_THROW(read_json_body(response), DecodeError) << reply.body;
  }
}

TEST_F(ApiClientTest, ALargeBodyIsReadWhole) {
  std::string big(10 * 1024 * 1024, 'x');
  service.set_reply("GET /me", Reply::json(200, {{"pad", big}}));
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  auto response = send(json_request(client, Method::Get, "/me"));
  EXPECT_EQ(read_json_body(response).at("pad").get<std::string>().size(), big.size());
}

TEST_F(ApiClientTest, ABodyThatNeverEndsRunsIntoTheTotalTimeout) {
  service.set_reply("GET /me", Reply::endless_body(200));
  auto client = build_api_client(600ms);
  auto started = std::chrono::steady_clock::now();
  auto response = send(json_request(client, Method::Get, "/me"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
  EXPECT_EQ(response.status, 200);
  EXPECT_THROW(read_json_body(response), DecodeError);
  EXPECT_EQ(read_text_body(response), "");
}

TEST_F(ApiClientTest, ABodyTheCallerSkipsIsNotWaitedFor) {
  service.set_reply("GET /me", Reply::endless_body(200));
  auto client = build_api_client(10s);
  auto started = std::chrono::steady_clock::now();
  auto response = send(json_request(client, Method::Get, "/me"), [](int) { return false; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(response.status, 200);
}

TEST_F(ApiClientTest, NoAnswerIsASendingError) {
  const std::string url = service.base_url() + "/me";
  const std::pair<const char*, Reply> cases[] = {{"drop", Reply::drop()}, {"hang", Reply::hang()}};
  for (const auto& [name, reply] : cases) {
    service.set_reply("GET /me", reply);
    auto client = build_api_client(300ms);
    EXPECT_EQ(send_error(json_request(client, Method::Get, "/me")),
              "error sending request for url (" + url + ")")
        << name;
  }
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/me?x=1";
  EXPECT_EQ(send_error(new_api_request(client, Method::Get, refused)),
            "error sending request for url (" + refused + ")");
}

TEST_F(ApiClientTest, RedirectsAreFollowedUpToTen) {
  for (int i = 0; i < 10; ++i) {
    service.set_reply("GET /hop/" + std::to_string(i),
                      Reply::redirect(302, service.base_url() + "/hop/" + std::to_string(i + 1)));
  }
  service.set_reply("GET /hop/10", Reply::json(200, {{"ok", true}}));
  service.set_reply("GET /hop/11", Reply::redirect(302, service.base_url() + "/hop/11"));
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  EXPECT_EQ(send(json_request(client, Method::Get, "/hop/0")).status, 200);
  EXPECT_EQ(send_error(json_request(client, Method::Get, "/hop/11")),
            "error following redirect for url (" + service.base_url() + "/hop/11)");
  service.set_reply("GET /hop/0", Reply::redirect(302, "ftp://127.0.0.1/x"));
  EXPECT_EQ(send_error(json_request(client, Method::Get, "/hop/0")),
            "error following redirect for url (" + service.base_url() + "/hop/0)");
}

// Every request carries the token and the workspace id, and an upload's body must arrive
// once at the service it was meant for.
TEST_F(ApiClientTest, RedirectsStayOnTheOriginAndNeverTurnAWriteIntoARead) {
  FakeService other;
  struct Case {
    const char* name;
    Method method;
    int status;
    std::string location;
    std::string outcome;  // the status answered, or the error
  } cases[] = {
      {"303 to a read", Method::Get, 303, "/api/landed", "200"},
      {"303 to a post", Method::Post, 303, "/api/landed", "303"},
      {"303 to a patch", Method::Patch, 303, "/api/landed", "303"},
      {"relative 307 post", Method::Post, 307, "landed", "200"},
      {"308 patch", Method::Patch, 308, service.base_url() + "/landed", "200"},
      {"302 post", Method::Post, 302, service.base_url() + "/landed", "200"},
      {"another port", Method::Get, 302, other.base_url() + "/landed", "refused"},
      {"another port, post", Method::Post, 307, other.base_url() + "/landed", "refused"},
      {"another host", Method::Get, 301,
       "http://localhost:" + std::to_string(service.port()) + "/api/landed", "refused"},
      {"another scheme", Method::Post, 308,
       "https://127.0.0.1:" + std::to_string(service.port()) + "/api/landed", "refused"},
  };
  const std::string refused = "error following redirect for url (" + service.base_url() +
                              "/start): redirect to another origin refused";
  const char* names[] = {"GET", "POST", "PATCH"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string method = names[static_cast<int>(c.method)];
    service.reset_replies();
    service.clear_requests();
    service.set_reply(method + " /start", Reply::redirect(c.status, c.location));
    for (const char* m : names)
      service.set_reply(std::string(m) + " /landed", Reply::json(200, {{"ok", true}}));
    auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
    auto request = json_request(client, c.method, "/start",
                                c.method == Method::Get ? "accept" : "content-type");
    if (c.method != Method::Get) with_json_body(request, {{"n", 1}});
    if (c.outcome == "refused") {
      EXPECT_EQ(send_error(request), refused);
      EXPECT_EQ(service.requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(std::to_string(send(request).status), c.outcome);
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), c.outcome == "303" ? 1u : 2u);
    if (seen.size() == 2) {
      EXPECT_EQ(seen[1].method, method);
      EXPECT_EQ(seen[1].path, "/api/landed");
      EXPECT_EQ(seen[1].body, seen[0].body);
      EXPECT_EQ(seen[1].header("x-workspace-id"), "ws-1");
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(ApiClientTest, AnUnknownCertificateIsRefused) {
  FakeService tls({.tls = true});
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  std::string url = tls.base_url() + "/me";
  EXPECT_EQ(send_error(new_api_request(client, Method::Get, url)),
            "error sending request for url (" + url + ")");
  EXPECT_TRUE(tls.requests().empty());
  EXPECT_EQ(tls.connections(), 1u);
}

TEST_F(ApiClientTest, ProxiesComeFromUpperOrLowerCaseVariables) {
  // The fake service doubles as the proxy: it sees the absolute URL of a host that does not exist.
  const std::string proxy = service.origin();
  for (const char* var : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    test::ScopedEnv env(var, proxy);
    service.clear_requests();
    auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
    auto response = send(new_api_request(client, Method::Get, "http://service.invalid/api/me"));
    EXPECT_EQ(response.status, 200) << var;
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u) << var;
    EXPECT_EQ(seen[0].target, "http://service.invalid/api/me") << var;
  }
}

TEST_F(ApiClientTest, NoProxyAndARefusingProxy) {
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  test::ScopedEnv proxy("HTTP_PROXY", dead_proxy);
  auto client = build_api_client(COMMAND_HTTP_TIMEOUT);
  std::string url = service.base_url() + "/me";
  EXPECT_EQ(send_error(new_api_request(client, Method::Get, url)),
            "error sending request for url (" + url + ")");
  {
    test::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(send(new_api_request(client, Method::Get, url)).status, 200);
  }
  {
    test::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    EXPECT_EQ(send(new_api_request(client, Method::Get, url)).status, 200);
  }
  // An https tunnel the proxy refuses.
  test::ScopedEnv https_proxy("HTTPS_PROXY", service.origin());
  EXPECT_EQ(send_error(new_api_request(client, Method::Get, "https://service.invalid/api/me")),
            "error sending request for url (https://service.invalid/api/me)");
}

}  // namespace
}  // namespace agent::api
