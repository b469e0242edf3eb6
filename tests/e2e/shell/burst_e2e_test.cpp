// The real agent under a burst of page calls: the threads it runs them on stay few however many
// calls are in flight, every call is answered, a hung service holds up only the calls that go
// to it, and the session's end still quits at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "fake_service/fake_service.h"
#include "support/pairing.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::optional<std::string> text(const std::string& s) { return std::optional<std::string>(s); }

// A field of /proc/<pid>/status ("Threads", "State"); empty once the process is gone.
std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      auto value = line.substr(field.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return "";
}

long threads_of(pid_t pid) {
  std::string v = status_field(pid, "Threads");
  return v.empty() ? 0 : std::stol(v);
}

bool gone(pid_t pid) {
  std::string state = status_field(pid, "State");
  return state.empty() || state[0] == 'Z';
}

// How many TCP connections process `pid` has open to 127.0.0.1:port.
std::size_t connections_to(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (remote == want && state == "01") inodes.insert("socket:[" + inode + "]");
  }
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && inodes.count(target.string())) ++n;
  }
  return n;
}

// Fires `count` calls of `name` from the current page without waiting for them; their outcomes
// are tallied in window.__burst.
constexpr const char* kFire = R"JS(
  var done = arguments[arguments.length - 1];
  var name = arguments[0], count = arguments[1];
  var burst = window.__burst = { settled: 0, tally: {} };
  for (var i = 0; i < count; i++) {
    window.__PELMITRAX__.invoke(name, {}).then(function (v) {
      return 'ok:' + JSON.stringify(v);
    }, function (e) {
      return 'error:' + String(e);
    }).then(function (outcome) {
      burst.tally[outcome] = (burst.tally[outcome] || 0) + 1;
      burst.settled++;
    });
  }
  done(true);
)JS";

class BurstE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/test-env)";
  }

  EnvChanges env() const {
    EnvChanges e = bus_.env();
    e.insert_or_assign("HOME", text(home_.path().string()));
    e.insert_or_assign("XDG_CONFIG_HOME", text((home_ / "config").string()));
    e.insert_or_assign("XDG_DATA_HOME", text((home_ / "data").string()));
    e.insert_or_assign("PELMITRAX_LOG", std::nullopt);
    e.insert_or_assign("PELMITRAX_TEST_AUTOMATION", text("1"));
    return e;
  }

  void pair() {
    json settings = paired_settings(service_.base_url(), "0190d5a2-0000-7000-8000-000000000001");
    write_file(home_ / "config/desktop-agent/settings.json", settings.dump(2));
    ProcessResult r = store_agent_token(env(), "pmx_test_token");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Launches the agent on its main page and finds its process.
  void launch() {
    driver_ = std::make_unique<WebDriver>(env());
    driver_->start_session(AGENT_BINARY, {"--automation"});
    std::string main = driver_->window_with_title("Pelmitrax");
    ASSERT_FALSE(main.empty());
    driver_->switch_to(main);
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(driver_->driver_pid()) + "/task")) {
      std::ifstream children(e.path() / "children");
      if (children >> pid_) break;
    }
    ASSERT_GT(pid_, 0);
    // The page's first calls have been served, so the threads counted next are the idle set.
    ASSERT_TRUE(driver_->invoke("cmd_status").contains("ok"));
  }

  void fire(const std::string& name, int count) {
    ASSERT_EQ(driver_->execute_async(kFire, json::array({name, count})), true);
  }
  long settled() { return driver_->execute("return window.__burst.settled;").get<long>(); }
  json tally() { return driver_->execute("return window.__burst.tally;"); }

  TempDir home_;
  PrivateBus bus_{true};
  fake::FakeService service_;
  std::unique_ptr<WebDriver> driver_;
  pid_t pid_ = -1;
};

TEST_F(BurstE2E, TenThousandKeyringCallsRunOnAFewThreadsAndAllAreAnswered) {
  constexpr int kCalls = 10000;
  launch();
  const long idle_threads = threads_of(pid_);
  const std::string rss_before = status_field(pid_, "VmRSS");
  ASSERT_GT(idle_threads, 0);

  // The peak is watched from beside the agent while the calls are in flight.
  std::atomic<bool> watching{true};
  std::atomic<long> peak{idle_threads};
  std::thread watcher([&] {
    while (watching) {
      long now = threads_of(pid_);
      long seen = peak;
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  fire("cmd_has_token", kCalls);
  bool all = wait_until([&] { return settled() == kCalls; }, 600s);
  watching = false;
  watcher.join();
  ASSERT_TRUE(all) << settled() << " of " << kCalls << " answered";
  EXPECT_EQ(tally(), json({{"ok:false", kCalls}}));
  RecordProperty("idle_threads", std::to_string(idle_threads));
  RecordProperty("peak_threads", std::to_string(peak.load()));
  RecordProperty("rss_before", rss_before);
  RecordProperty("rss_after", status_field(pid_, "VmRSS"));
  RecordProperty("rss_peak", status_field(pid_, "VmHWM"));
  // A few workers per lane, whatever the burst; a thread per call was thousands.
  EXPECT_LE(peak.load(), idle_threads + 24) << "idle: " << idle_threads;
  EXPECT_LE(threads_of(pid_), idle_threads + 24);
  // The agent goes on serving.
  EXPECT_EQ(driver_->invoke("cmd_has_token"), json({{"ok", false}}));
}

TEST_F(BurstE2E, AHungServiceHoldsUpOnlyItsOwnCallsAndTheSessionsEndStillQuits) {
  pair();
  service_.set_reply("GET /timer/", fake::Reply::hang());
  launch();
  constexpr int kCalls = 200;
  fire("cmd_timer_status", kCalls);
  ASSERT_TRUE(service_.wait_for_requests(1, "GET /timer/", 60s));

  // Calls that wait on the keyring are answered while the service calls hang.
  EXPECT_EQ(driver_->invoke("cmd_has_token"), json({{"ok", true}}));
  // Only a few service calls are in flight at any moment (the mini-timer poll may add its own
  // read); a thread per call had all of them connected at once.
  std::size_t most = 0;
  for (int sample = 0; sample < 100; ++sample) {
    most = std::max(most, connections_to(pid_, service_.port()));
    std::this_thread::sleep_for(20ms);
  }
  RecordProperty("most_connections", std::to_string(most));
  EXPECT_GE(most, 1u);
  EXPECT_LE(most, 5u);

  // The session ends: the agent quits at once rather than after the queued calls.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return gone(pid_); }, 60s)) << "the quit waited behind the queue";
  EXPECT_LT(service_.requests_to("GET /timer/").size(), std::size_t(kCalls));
}

}  // namespace
}  // namespace agent::test
