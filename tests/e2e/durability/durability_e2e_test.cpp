// The real agent killed with SIGKILL at random moments, over several runs against a service
// that often fails, then restarted until its queue drains: no closed segment may be lost,
// none may reach the service twice under different ids, and settings.json must always parse.
// The seed of each test is printed so a failing order of events can be replayed
// (PELMITRAX_DURABILITY_SEED).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/time_text.h"
#include "fake_service/fake_service.h"
#include "queue/sqlite.h"
#include "support/agent_launch.h"
#include "support/dbus_fakes.h"
#include "support/pairing.h"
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
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-000000000001";
// The agent's application id, which it owns on the session bus as its single-instance name.
constexpr const char* kAppId = "com.pelmitrax.desktop-agent";

std::optional<std::string> text(const std::string& s) { return std::optional<std::string>(s); }

unsigned test_seed() {
  if (const char* s = std::getenv("PELMITRAX_DURABILITY_SEED")) return unsigned(std::stoul(s));
  return std::random_device{}();
}

struct QueuedSegment {
  std::string id, app_name, window_title;
};

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = test_seed();
    std::printf("durability seed %u\n", seed_);
    rng_.seed(seed_);
    x_ = std::make_unique<PrivateXServer>();
    wm_ = std::make_unique<FakeWindowManager>();
    input_ = std::make_unique<FakeInput>();
  }

  EnvChanges env() const {
    EnvChanges e = agent_home_env(bus_, home_, x_->display());
    e.insert_or_assign("PELMITRAX_LOG", std::nullopt);
    return e;
  }
  std::filesystem::path settings_file() const {
    return home_ / "config/desktop-agent/settings.json";
  }
  std::filesystem::path db_file() const { return home_ / "data/desktop-agent/agent.db"; }

  // settings.json and the token in the Secret Service, as a connection code leaves them:
  // sampling every 2 s and uploads every 10 s, the floors.
  void pair() {
    json settings = paired_settings(service_.base_url(), kWorkspace);
    settings["capture_interval_seconds"] = 2;
    settings["sync_interval_seconds"] = 10;
    settings["language"] = "en";
    ProcessResult r = pair_agent(home_, settings, env(), "pmx_durability_token");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Whether some connection owns `name` on this test's bus.
  bool bus_name_owned(const std::string& name) const {
    ProcessResult r = run_process({"/usr/bin/dbus-send", "--bus=" + bus_.address(), "--print-reply",
                                   "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.find("boolean true") != std::string::npos;
  }

  // Whatever a kill left behind must still be a readable settings file.
  void expect_settings_parse(const std::string& when) {
    std::string bytes = read_file(settings_file());
    json j = json::parse(bytes, nullptr, false);
    ASSERT_TRUE(j.is_object()) << when << ": " << bytes;
    EXPECT_EQ(j.value("workspace_id", ""), kWorkspace) << when;
    EXPECT_EQ(j.value("api_base_url", ""), service_.base_url()) << when;
  }

  std::vector<QueuedSegment> queued_segments() const {
    std::vector<QueuedSegment> out;
    if (!std::filesystem::exists(db_file())) return out;
    auto db = queue::Connection::open(db_file(), 5000);
    auto st = db.prepare("SELECT id, app_name, window_title FROM pending_segments");
    while (st.step())
      out.push_back({st.column_text(0), st.column_optional_text(1).value_or(""),
                     st.column_optional_text(2).value_or("")});
    return out;
  }

  // The active window, as a window manager sets it; a pointer motion keeps the user active.
  void show(const std::string& title) {
    wm_->show_window("durable\0Durable\0"s, title);
    input_->move_to(int(rng_() % 600), int(rng_() % 400));
    input_->sync();
  }

  // The tray menu of the agent that registered most recently (dead agents' items stay).
  TrayMenu new_tray_menu() {
    return wait_for_tray_menu(host_, bus_.address(), {"Start tracking", "Quit Pelmitrax"}, 15s,
                              &seen_items_);
  }
  void click(const TrayMenu& m, const std::string& label) {
    click_tray_entry(bus_.address(), m, label);
  }

  // POST /time-entries fails about a third of the time (503 or a dropped connection);
  // accepted bodies are kept per id, every body seen is kept for the retry check.
  void flaky_time_entries() {
    service_.set_handler("POST /time-entries", [this](const fake::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      json body = json::parse(r.body, nullptr, false);
      std::string ref = body.is_object() ? body.value("sourceRef", "") : "";
      bodies_[ref].push_back(body);
      std::uint32_t roll = flaky_ ? service_rng_() % 100 : 99;
      std::chrono::milliseconds delay = slow_ ? 1500ms : 0ms;
      if (roll < 20) return fake::Reply::status_only(503).after(delay);
      if (roll < 33) return fake::Reply::drop().after(delay);
      accepted_.insert(ref);
      return fake::Reply::json(201, {{"id", "te-" + ref}}).after(delay);
    });
  }

  unsigned seed_ = 0;
  std::mt19937 rng_;
  TempDir home_;
  PrivateBus bus_{true};
  FakeTrayHost host_{bus_.address()};
  std::set<std::string> seen_items_;
  std::unique_ptr<PrivateXServer> x_;
  std::unique_ptr<FakeWindowManager> wm_;
  std::unique_ptr<FakeInput> input_;
  fake::FakeService service_;

  std::mutex mu_;
  std::mt19937 service_rng_{1};
  bool flaky_ = true, slow_ = false;
  std::set<std::string> accepted_;
  std::map<std::string, std::vector<json>> bodies_;
};

TEST_F(Durability, ClosedSegmentsSurviveKillsDuringSamplingAndUploads) {
  pair();
  service_rng_.seed(seed_ + 1);
  flaky_time_entries();

  // Titles of windows that were left long enough before a kill to have become segments.
  std::vector<std::string> closed_titles;
  std::set<std::string> queued_ids;  // every segment id ever seen in agent.db
  int window = 0;

  constexpr int kTrials = 5;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed_));
    const bool during_upload = trial % 2 == 1;
    {
      std::lock_guard lock(mu_);
      slow_ = during_upload;
    }
    const std::size_t posts_before = service_.requests_to("POST /time-entries").size();
    const auto kill_after = std::chrono::milliseconds(12000 + rng_() % 16000);

    std::string title = "t" + std::to_string(trial) + "-w" + std::to_string(window++);
    show(title);
    Process agent({AGENT_BINARY, "--minimised"}, env());
    TrayMenu menu = new_tray_menu();
    ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err;
    click(menu, "Start tracking");
    const auto start = SteadyClock::now();
    auto shown_at = start;
    std::vector<std::pair<std::string, SteadyClock::time_point>> left;  // title, left at

    for (;;) {
      auto now = SteadyClock::now();
      // Windows of 8 s make segments of 6 s or more at a 2 s sampling period (the floor is
      // 5 s); the first one also covers the run's own start.
      if (now - shown_at >= (left.empty() ? 10s : 8s)) {
        left.emplace_back(title, now);
        title = "t" + std::to_string(trial) + "-w" + std::to_string(window++);
        show(title);
        shown_at = now;
      }
      if (!during_upload && now - start >= kill_after) break;
      // An upload in flight: its answer is held back 1.5 s; the kill lands inside it.
      if (during_upload && service_.requests_to("POST /time-entries").size() > posts_before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng_() % 1200));
        break;
      }
      if (now - start >= 45s) break;
      std::this_thread::sleep_for(100ms);
    }
    const auto killed_at = SteadyClock::now();
    agent.kill(SIGKILL);
    ProcessResult r = agent.wait(10s);
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    EXPECT_FALSE(r.timed_out);

    // A window left 5 s (two sampling periods and some slack) before the kill is written.
    for (const auto& [t, at] : left)
      if (killed_at - at >= 5s) closed_titles.push_back(t);
    for (const auto& s : queued_segments()) queued_ids.insert(s.id);
    expect_settings_parse("after trial " + std::to_string(trial));
    if (HasFatalFailure()) return;
  }

  // A last run against a service that answers: the queue drains, the tray quits.
  {
    std::lock_guard lock(mu_);
    flaky_ = false;
    slow_ = false;
  }
  show("final-w0");
  Process agent({AGENT_BINARY, "--minimised"}, env());
  TrayMenu menu = new_tray_menu();
  ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err;
  click(menu, "Start tracking");
  std::this_thread::sleep_for(10s);
  show("final-w1");
  closed_titles.push_back("final-w0");
  EXPECT_TRUE(wait_until(
      [&] {
        auto q = queued_segments();
        for (const auto& s : q) queued_ids.insert(s.id);
        return q.empty();
      },
      60s))
      << queued_segments().size() << " segments still queued";
  std::this_thread::sleep_for(5s);  // final-w0's segment is written and sent, or queued
  click(menu, "Quit Pelmitrax");
  ProcessResult r = agent.wait(30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_settings_parse("after the quit");
  auto left_over = queued_segments();
  EXPECT_TRUE(left_over.empty()) << left_over.size() << " segments never sent";

  std::lock_guard lock(mu_);
  // Every segment ever queued reached the service.
  for (const auto& id : queued_ids) EXPECT_TRUE(accepted_.count(id)) << "lost segment " << id;

  // Every id was sent with the same body each time; accepted ones cover distinct times.
  struct Span {
    std::string ref, description;
    std::int64_t start, end;
  };
  std::vector<Span> spans;
  for (const auto& [ref, bodies] : bodies_) {
    ASSERT_FALSE(ref.empty()) << bodies.front().dump();
    for (const auto& b : bodies) EXPECT_EQ(b, bodies.front()) << "id " << ref << " changed";
    if (!accepted_.count(ref)) continue;
    auto start = time_text::parse_rfc3339(bodies.front().at("startTime").get<std::string>());
    auto end = time_text::parse_rfc3339(bodies.front().at("endTime").get<std::string>());
    ASSERT_TRUE(start && end) << bodies.front().dump();
    spans.push_back({ref, bodies.front().at("description"), time_text::unix_seconds(*start),
                     time_text::unix_seconds(*end)});
  }
  for (std::size_t i = 0; i < spans.size(); ++i)
    for (std::size_t j = i + 1; j < spans.size(); ++j)
      EXPECT_FALSE(spans[i].start < spans[j].end && spans[j].start < spans[i].end)
          << "segments " << spans[i].ref << " (" << spans[i].description << ") and " << spans[j].ref
          << " (" << spans[j].description << ") overlap: the same time twice";

  // Every window closed before a kill is at the service.
  for (const auto& t : closed_titles) {
    bool found = std::any_of(spans.begin(), spans.end(), [&](const Span& s) {
      return s.description.size() >= t.size() &&
             s.description.compare(s.description.size() - t.size(), t.size(), t) == 0;
    });
    EXPECT_TRUE(found) << "no segment for window " << t;
  }
  EXPECT_FALSE(spans.empty());
  std::size_t resent = std::count_if(bodies_.begin(), bodies_.end(),
                                     [](const auto& kv) { return kv.second.size() > 1; });
  std::printf("%zu segments accepted, %zu sent more than once, %zu windows checked\n",
              accepted_.size(), resent, closed_titles.size());
}

// An X server that goes away (the session's display ends under the agent) is a session end
// like SIGTERM: the open bucket becomes the run's last segment, the final flush sends it,
// and the process exits with the quit item's code instead of Xlib's or GDK's exit.
TEST_F(Durability, ALostDisplayEndsTheRunLikeAQuit) {
  pair();
  show("lost-display-w0");
  Process agent({AGENT_BINARY, "--minimised"}, env());
  TrayMenu menu = new_tray_menu();
  ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err;
  click(menu, "Start tracking");
  // The run has begun once its screenshot task asks for the policy.
  ASSERT_TRUE(wait_until(
      [&] { return !service_.requests_to("GET /screenshots/agent-config").empty(); }, 15s))
      << agent.wait(1s).err;
  // Long enough for the open bucket to pass the 5 s floor of a segment.
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(service_.requests_to("POST /time-entries").empty());

  // Our own clients first: Xlib's default handler would end this test on the lost server.
  input_.reset();
  wm_.reset();
  x_->kill();
  ProcessResult r = agent.wait(30s);
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("X display connection lost; stopping tracking and quitting"),
            std::string::npos)
      << r.err;

  // The window's segment reached the service, or at least agent.db.
  std::vector<std::string> descriptions;
  for (const auto& req : service_.requests_to("POST /time-entries")) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_object()) descriptions.push_back(body.value("description", ""));
  }
  for (const auto& s : queued_segments()) descriptions.push_back(s.window_title);
  EXPECT_TRUE(std::any_of(
      descriptions.begin(), descriptions.end(),
      [](const std::string& d) { return d.find("lost-display-w0") != std::string::npos; }))
      << descriptions.size() << " segments seen\n"
      << r.err;
}

// A window title is the one text on standard error that any program of the desktop chooses: its
// carriage return or escape sequence must reach the terminal shown, not acting on it. The line
// feed still starts an indented line of the same record.
TEST_F(Durability, ControlCharactersOfAWindowTitleReachStandardErrorEscaped) {
  pair();
  show(
      "esc\x1b[2J\x1b[31mred\rover\x7f\xc2\x9b"
      "csi\nnext");
  EnvChanges e = env();
  e.insert_or_assign("PELMITRAX_LOG", text("debug"));
  Process agent({AGENT_BINARY, "--minimised"}, e);
  TrayMenu menu = new_tray_menu();
  ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err;
  click(menu, "Start tracking");
  // Long enough for the window's bucket to pass the 5 s floor of a segment at a 2 s period.
  std::this_thread::sleep_for(12s);
  show("plain");
  const std::string shown =
      "segment closed: Durable \xE2\x80\x94 esc\\x1b[2J\\x1b[31mred\\x0dover\\x7f\\x9bcsi\n"
      "    next for ";
  EXPECT_TRUE(wait_until([&] { return agent.err_so_far().find(shown) != std::string::npos; }, 30s))
      << agent.err_so_far();
  click(menu, "Quit Pelmitrax");
  ProcessResult r = agent.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const char* raw : {"\x1b", "\r", "\x7f", "\xc2\x9b"})
    EXPECT_EQ(r.err.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
}

// The pid of this test's agent when WebKitWebDriver launched it.
pid_t agent_pid(const std::filesystem::path& home) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, environ;
    try {
      cmdline = read_file(entry.path() / "cmdline");
      environ = read_file(entry.path() / "environ");
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.substr(0, cmdline.find('\0')) != AGENT_BINARY) continue;
    if (environ.find("HOME="s + home.string() + '\0') == std::string::npos) continue;
    return pid_t(std::stoi(name));
  }
  return -1;
}

TEST_F(Durability, SettingsFileParsesAfterAKillDuringSaves) {
  pair();
  EnvChanges e = env();
  e.insert_or_assign("PELMITRAX_TEST_AUTOMATION", text("1"));
  std::regex saved_project("p-([0-9]+)-x*");
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + ", seed " + std::to_string(seed_));
    auto driver = std::make_unique<WebDriver>(e);
    driver->start_session(AGENT_BINARY, {"--automation", "--minimised"});
    ASSERT_FALSE(driver->window_with_title("Pelmitrax").empty());
    pid_t pid = agent_pid(home_.path());
    ASSERT_GT(pid, 0);
    // A restart after a kill reads what the kill left.
    if (trial > 0) {
      // The page drops a default project the workspace does not list (the last trial's) and
      // saves that once its projects have loaded: let that save land before the ones timed
      // against the kill, or it could be the one the kill leaves.
      ASSERT_TRUE(wait_until(
          [&] {
            return driver->invoke("cmd_get_settings").at("ok")["default_project_id"].is_null();
          },
          30s));
    }
    json settings = driver->invoke("cmd_get_settings").at("ok");
    ASSERT_TRUE(settings.is_object());
    EXPECT_EQ(settings["workspace_id"], kWorkspace);

    // Saves one after another, each of another length, until the kill.
    driver->execute(R"JS(
      var s = arguments[0], i = 0;
      window.__saves = 0;
      (function next() {
        i++;
        s.idle_threshold_seconds = 300 + i;
        s.default_project_id = 'p-' + i + '-' + 'x'.repeat((i * 37) % 300);
        window.__PELMITRAX__.invoke('cmd_save_settings', { settings: s }).then(function () {
          window.__saves++;
          next();
        }, function (e) { window.__error = String(e); });
      })();
    )JS",
                    json::array({settings}));
    const int saves = 3 + int(rng_() % 20);
    ASSERT_TRUE(wait_until(
        [&] { return driver->execute("return window.__saves;").get<int>() >= saves; }, 10s))
        << driver->execute("return window.__error || null;").dump();
    std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Every thread of it gone, and its single-instance name with them. Its main thread ends
    // first; another one, inside a save's fsync on a busy machine, can hold its bus connection
    // a while longer, and the next agent would hand its launch over to this dying instance
    // and exit, leaving WebKitWebDriver to wait for it forever.
    ASSERT_TRUE(wait_until([&] { return process_ended(pid); }, 30s));
    ASSERT_TRUE(wait_until([&] { return !bus_name_owned(kAppId); }, 30s));

    expect_settings_parse("after a kill during saves");
    json left = json::parse(read_file(settings_file()), nullptr, false);
    // One whole save or another: the project and the idle threshold of the same save.
    ASSERT_TRUE(left["default_project_id"].is_string()) << left.dump();
    std::smatch m;
    std::string project = left["default_project_id"];
    ASSERT_TRUE(std::regex_match(project, m, saved_project)) << project;
    const int save = std::stoi(m[1]);
    EXPECT_GE(save, saves);
    EXPECT_EQ(left["idle_threshold_seconds"], 300 + save) << left.dump();
    driver.reset();
  }
}

// WebKitWebDriver never answers a session whose program ended before the driver reached it:
// the start gives up at once and says why, with the program's standard error and the end of the
// agent's startup log, instead of a bare "no answer" after its whole timeout.
TEST(SessionStart, AProgramThatEndsFailsWithItsStandardErrorAndStartupLog) {
  TempDir home;
  write_file(home / "data/logs/startup.log", "1767225600 db.ready\n1767225600 shell.build\n");
  EnvChanges e;
  e.insert_or_assign("HOME", text(home.path().string()));
  e.insert_or_assign("XDG_DATA_HOME", text((home / "data").string()));
  WebDriver driver(e);
  std::string failure;
  try {
    // Like an agent, it leaves a helper of its own behind (ended with the driver).
    driver.start_session(
        "/bin/sh",
        {"-c", "sleep 600 >/dev/null 2>&1 & echo 'handed over to the running instance' >&2"},
        std::chrono::minutes(5));
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  EXPECT_NE(failure.find("/bin/sh ended before the session started"), std::string::npos) << failure;
  EXPECT_NE(failure.find("handed over to the running instance"), std::string::npos) << failure;
  EXPECT_NE(failure.find("1767225600 shell.build"), std::string::npos) << failure;
}

}  // namespace
}  // namespace agent::test
