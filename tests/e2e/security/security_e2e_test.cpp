// Security checks on the real agent, launched through WebKitWebDriver with its standard error
// kept: where the bearer token may and may not go after pairing, tracking and uploads; TLS
// against a certificate nobody vouches for; ids from pages spliced into request paths; and
// the page bridge seen from a document of another origin.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/agent_launch.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"
#include "support/x_fixture.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-000000000001";
// Distinctive enough that any copy of it, whole, is found in a byte scan.
constexpr const char* kToken = "pmxagent:sec-7f3a9c1e5b2d4680aa11bb22cc33dd44";

std::optional<std::string> text(const std::string& s) { return std::optional<std::string>(s); }

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class SecurityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<PrivateXServer>();
    wm_ = std::make_unique<FakeWindowManager>();
  }
  void TearDown() override {
    driver_.reset();
    // The session's end closes the agent; wait for it so its last writes are on disk.
    wait_until([&] { return !agent_running(); }, 10s);
  }

  EnvChanges env() const {
    EnvChanges e = agent_home_env(bus_, home_, x_->display());
    e.insert_or_assign("PELMITRAX_TEST_AUTOMATION", text("1"));
    // Every target at its most verbose: a secret in any log line would show.
    e.insert_or_assign("PELMITRAX_LOG", text("trace"));
    return e;
  }
  std::filesystem::path stderr_file() const { return home_ / "agent-stderr.txt"; }

  // The agent through a shell that keeps its standard error in a file.
  void launch() {
    driver_ = std::make_unique<WebDriver>(env());
    driver_->start_session("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>>" + stderr_file().string(),
                                       AGENT_BINARY, "--automation", "--minimised"});
    try {
      main_ = driver_->window_with_title("Pelmitrax");
    } catch (const std::exception& e) {
      // The agent's own account of why its windows are gone.
      std::error_code ec;
      FAIL() << e.what() << "\nagent's standard error:\n"
             << (std::filesystem::exists(stderr_file(), ec) ? read_file(stderr_file()) : "");
    }
    ASSERT_FALSE(main_.empty());
  }
  json call(const std::string& name, const json& args = json::object()) {
    driver_->switch_to(main_);
    return driver_->invoke(name, args);
  }
  // The agents of this test (matched by binary and this test's HOME).
  std::vector<pid_t> agent_pids() const { return test::agent_pids(AGENT_BINARY, home_.path()); }
  bool agent_running() const { return !agent_pids().empty(); }
  // Ends the session and waits for the agent to go, so every file it writes is complete. On a
  // busy machine the driver's teardown can outlast the wait; the agent is then ended directly.
  void end_agent() {
    driver_.reset();
    if (wait_until([&] { return !agent_running(); }, 15s)) return;
    for (pid_t pid : agent_pids()) kill(pid, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return !agent_running(); }, 15s));
  }
  void show(const std::string& title) { wm_->show_window("editor\0Editor\0"s, title); }
  // Pairs through the bridge, as the settings view's import does.
  void import_code(const std::string& base_url) {
    json code = {{"apiBaseUrl", base_url}, {"workspaceId", kWorkspace}, {"token", kToken}};
    json r = call("cmd_import_connection_code", {{"code", code.dump()}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }

  TempDir home_;
  PrivateBus bus_{true};
  std::unique_ptr<PrivateXServer> x_;
  std::unique_ptr<FakeWindowManager> wm_;
  fake::FakeService service_;
  std::unique_ptr<WebDriver> driver_;
  std::string main_;
};

TEST_F(SecurityE2E, TheTokenStaysOutOfLogsFilesRowsAndAnswers) {
  launch();
  import_code(service_.base_url());
  json settings = call("cmd_get_settings").at("ok");
  settings["capture_interval_seconds"] = 2;
  settings["sync_interval_seconds"] = 10;
  ASSERT_EQ(call("cmd_save_settings", {{"settings", settings}}), json({{"ok", nullptr}}));

  // Failures as well as successes: their texts travel to answers, rows and logs.
  service_.set_reply("GET /projects", fake::Reply::json(401, {{"error", "unauthorized"}}));
  service_.push_reply("POST /time-entries", fake::Reply::text(500, "upstream exploded"));

  std::vector<std::pair<std::string, json>> answers;
  auto keep = [&](const std::string& name, const json& args = json::object()) {
    answers.emplace_back(name, call(name, args));
    return answers.back().second;
  };
  keep("cmd_set_token", {{"token", kToken}});
  EXPECT_EQ(keep("cmd_has_token"), json({{"ok", true}}));
  show("notes.txt");
  EXPECT_EQ(keep("cmd_start"), json({{"ok", nullptr}}));
  std::this_thread::sleep_for(7s);
  show("report.txt");
  // The first upload is refused, the next one (a sync period later) lands.
  ASSERT_TRUE(service_.wait_for_requests(2, "POST /time-entries", 30s));
  for (const char* name : {"cmd_status", "cmd_get_settings", "cmd_has_token", "cmd_timer_status",
                           "cmd_today_tracked_seconds", "cmd_list_projects"})
    keep(name);
  keep("cmd_list_tasks", {{"projectId", "p-1"}});
  keep("cmd_stop");
  keep("cmd_status");
  for (const auto& [name, answer] : answers)
    EXPECT_EQ(answer.dump().find(kToken), std::string::npos) << name << ": " << answer.dump();
  end_agent();

  // On the wire the token travels only as the bearer of the Authorization header.
  for (const auto& r : service_.requests()) {
    EXPECT_EQ(r.target.find("sec-7f3a"), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find("sec-7f3a"), std::string::npos) << r.method << " " << r.path;
    for (const auto& [name, value] : r.headers) {
      if (name == "authorization")
        EXPECT_EQ(value, "Bearer "s + kToken);
      else
        EXPECT_EQ(value.find("sec-7f3a"), std::string::npos) << name;
    }
  }

  // Nowhere in the agent's files: logs, settings, the queue and its journal, page storage.
  ASSERT_TRUE(std::filesystem::exists(home_ / "data/logs/startup.log"));
  ASSERT_TRUE(std::filesystem::exists(home_ / "config/desktop-agent/settings.json"));
  ASSERT_TRUE(std::filesystem::exists(home_ / "data/desktop-agent/agent.db"));
  ASSERT_TRUE(std::filesystem::exists(stderr_file()));
  EXPECT_GT(read_file(stderr_file()).size(), 0u) << "trace logging reached standard error";
  std::size_t scanned = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    ++scanned;
    EXPECT_EQ(read_file(entry.path()).find("sec-7f3a9c1e"), std::string::npos)
        << "the token is in " << entry.path();
  }
  EXPECT_GT(scanned, 3u);
}

TEST_F(SecurityE2E, AnUnknownCertificateIsRefusedBeforeAnyRequest) {
  fake::FakeService tls_service(fake::FakeService::Options{.tls = true});
  launch();
  import_code(tls_service.base_url());
  for (const char* name : {"cmd_list_projects", "cmd_timer_status"}) {
    json r = call(name);
    EXPECT_TRUE(r.contains("error")) << name << ": " << r.dump();
  }
  EXPECT_TRUE(tls_service.requests().empty());
  EXPECT_GE(tls_service.connections(), 1u) << "the agent did try";
}

TEST_F(SecurityE2E, SplicedIdsStayInsideTheirPathSegment) {
  launch();
  import_code(service_.base_url());
  // Once paired, the pages read on their own: the mini-timer's timer (GET /timer/) every few
  // seconds, the main page's projects and today's total (GET /me, then the day's entries).
  // Those reads are left out.
  // None of the ids below, even spliced in raw, would give one of those exact paths: each would
  // still end in "/tasks" or stay below "/projects/p-1".
  auto sent = [&] {
    std::vector<fake::RecordedRequest> out;
    for (auto& r : service_.requests()) {
      bool own_read =
          r.method == "GET" && (r.path == "/api/timer/" || r.path == "/api/me" ||
                                r.path == "/api/projects" || r.path == "/api/time-entries");
      if (!own_read) out.push_back(std::move(r));
    }
    return out;
  };
  auto targets = [](const std::vector<fake::RecordedRequest>& requests) {
    std::string out;
    for (const auto& r : requests) out += " " + r.method + " " + r.target;
    return out;
  };
  // Ids a page could send: each must arrive as exactly the one segment it was.
  for (const std::string id : {"../me", "p-1/../../me", "p-1?workspace=other", "p-1#x",
                               "%2e%2e%2fme", "p 1", "\xc3\xa9t\xc3\xa9", "..%2Fme"}) {
    SCOPED_TRACE(id);
    service_.clear_requests();
    json r = call("cmd_list_tasks", {{"projectId", id}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    auto seen = sent();
    ASSERT_EQ(seen.size(), 1u) << targets(seen);
    EXPECT_TRUE(fake::matches_endpoint(seen[0], "GET /projects/{}/tasks")) << seen[0].target;
    EXPECT_TRUE(seen[0].query.empty()) << seen[0].target;
    const std::string prefix = "/api/projects/", suffix = "/tasks";
    ASSERT_EQ(seen[0].path.rfind(prefix, 0), 0u) << seen[0].path;
    std::string segment =
        seen[0].path.substr(prefix.size(), seen[0].path.size() - prefix.size() - suffix.size());
    EXPECT_EQ(percent_decode(segment), id) << seen[0].path;
  }
  // Dot segments would be taken away by any URL parser: refused, nothing sent.
  for (const std::string id : {".", ".."}) {
    service_.clear_requests();
    EXPECT_TRUE(call("cmd_list_tasks", {{"projectId", id}}).contains("error")) << id;
    EXPECT_TRUE(sent().empty()) << id << targets(sent());
  }
  service_.clear_requests();
  json r =
      call("cmd_timer_update_description", {{"entryId", "../../timer/stop"}, {"description", "x"}});
  auto seen = sent();
  ASSERT_EQ(seen.size(), 1u) << r.dump() << targets(seen);
  EXPECT_TRUE(fake::matches_endpoint(seen[0], "PATCH /time-entries/{}")) << seen[0].target;
  EXPECT_TRUE(service_.requests_to("POST /timer/stop").empty());
}

TEST_F(SecurityE2E, APageOfAnotherOriginCannotUseTheBridge) {
  launch();
  import_code(service_.base_url());
  service_.set_reply("GET /elsewhere",
                     fake::Reply::text(200, "<html><body>elsewhere</body></html>", "text/html"));
  const std::string foreign = service_.origin() + "/api/elsewhere";
  // No foreign document ever gets into a window: even the driver's own navigation is
  // refused, its load never starts (the driver gives up at its page-load timeout) and the
  // window keeps the app's page with its bridge. The bridge's own check of the calling
  // page's origin is covered where admission is tested.
  driver_->switch_to(main_);
  driver_->command("POST", "/timeouts", {{"pageLoad", 2000}});
  EXPECT_THROW(driver_->command("POST", "/url", {{"url", foreign}}), std::runtime_error);
  EXPECT_EQ(driver_->command("GET", "/url"), "pelmitrax://localhost/index.html");
  EXPECT_EQ(driver_->execute("return typeof window.__PELMITRAX__.invoke;"), "function");
  EXPECT_TRUE(service_.requests_to("GET /elsewhere").empty());
}

}  // namespace
}  // namespace agent::test
