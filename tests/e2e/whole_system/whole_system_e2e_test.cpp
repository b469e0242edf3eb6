// The whole agent end to end, the way a user and the service meet it: the real binary on a
// private Xvfb where the test plays the window manager (active window, titles, WM_CLASS) and the
// user (XTEST input, or none to go idle), a private bus with a Secret Service, a notification
// server and a tray host, and the fake service on 127.0.0.1. Each test starts from an empty home.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/time_text.h"
#include "fake_service/fake_service.h"
#include "queue/local_buffer.h"
#include "queue/sqlite.h"
#include "support/agent_launch.h"
#include "support/base64.h"
#include "support/dbus_fakes.h"
#include "support/pairing.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/sqlite_read.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"
#include "support/x_fixture.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-0000000000e2";
constexpr const char* kToken = "pmxagent:whole-system-secret";
// Ticks land on a fixed grid, but a loaded machine delays the probe and the requests.
constexpr std::int64_t kSlack = 4;

std::optional<std::string> text(const std::string& s) { return std::optional<std::string>(s); }

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unix seconds of a time the agent sent; the service's form is whole seconds with "+00:00".
std::int64_t unix_of(const json& value) {
  static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)");
  std::string s = value.is_string() ? value.get<std::string>() : value.dump();
  EXPECT_TRUE(std::regex_match(s, form)) << s;
  auto t = time_text::parse_rfc3339(s);
  return t ? time_text::unix_seconds(*t) : -1;
}

bool is_uuid_v7(const json& value) {
  static const std::regex form(
      "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

// A user at the keyboard: the pointer moves a little several times a second while active, so
// the X server's idle time stays near zero; inactive, the idle time grows by itself.
class User {
 public:
  User() : thread_([this] { run(); }) {}
  ~User() {
    stop_ = true;
    thread_.join();
  }
  void set_active(bool active) { active_ = active; }

 private:
  void run() {
    FakeInput input;  // its own connection: Xlib displays are not shared between threads
    int i = 0;
    while (!stop_) {
      if (active_) {
        input.move_to(40 + (i * 37) % 520, 40 + (i * 53) % 380);
        ++i;
      }
      std::this_thread::sleep_for(250ms);
    }
  }
  std::atomic<bool> stop_{false}, active_{false};
  std::thread thread_;
};

// One POST /time-entries as the service saw it.
struct Post {
  std::string ref;
  json body;
  SteadyClock::time_point at;
  int answer;  // the status answered; 0 for a request left hanging
};

struct QueuedSegment {
  std::string id;
  std::optional<std::string> app, title;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
};

class WholeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<PrivateXServer>();
    wm_ = std::make_unique<FakeWindowManager>();
    input_ = std::make_unique<FakeInput>();
    user_ = std::make_unique<User>();
    service_up();
  }

  void TearDown() override {
    if (driver_) driver_->end_session();
    driver_.reset();
    user_.reset();
  }

  // --- the service -------------------------------------------------------------------------

  // Starts the fake service, on the same port as before when it ran already (an outage ends).
  void service_up() {
    fake::FakeService::Options options;
    options.port = port_;
    service_ = std::make_unique<fake::FakeService>(options);
    port_ = service_->port();
    service_->set_handler("POST /time-entries", [this](const fake::RecordedRequest& r) {
      json body = json::parse(r.body, nullptr, false);
      int answer = entries_answer_;
      {
        std::lock_guard lock(mu_);
        posts_.push_back({body.is_object() ? body.value("sourceRef", "") : "", body,
                          SteadyClock::now(), answer});
      }
      if (answer == 0) return fake::Reply::hang();
      if (answer >= 200 && answer < 300)
        return fake::Reply::json(answer, {{"id", "te-" + body.value("sourceRef", "")}});
      fake::Reply refusal = fake::Reply::text(answer, "down for maintenance");
      if (answer == 503) refusal.headers = {{"Retry-After", "5"}};
      return refusal;
    });
    configure(*service_);
  }
  // Nothing listens on the port any more: connections are refused.
  void service_down() { service_.reset(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  virtual void configure(fake::FakeService&) {}

  std::vector<Post> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // Accepted bodies by segment id, each id with how often it was accepted.
  std::map<std::string, std::vector<json>> accepted() {
    std::map<std::string, std::vector<json>> out;
    for (const auto& p : posts())
      if (p.answer >= 200 && p.answer < 300) out[p.ref].push_back(p.body);
    return out;
  }

  // --- the desktop -------------------------------------------------------------------------

  EnvChanges env() const {
    EnvChanges e = agent_home_env(bus_, home_, x_->display());
    e.insert_or_assign("PELMITRAX_LOG", std::nullopt);
    return e;
  }
  std::filesystem::path settings_file() const {
    return home_ / "config/desktop-agent/settings.json";
  }
  std::filesystem::path data_dir() const { return home_ / "data/desktop-agent"; }

  // A window of `app` titled `title` becomes the active one, as a window manager does it.
  void show_window(const std::string& app, const std::string& title) {
    std::string instance = app;
    std::transform(instance.begin(), instance.end(), instance.begin(), ::tolower);
    wm_->show_window(instance + '\0' + app + '\0', title);
  }

  // Windows "w0", "w1", ... of one application, each shown for kWindowTime while the test waits.
  static constexpr auto kWindowTime = 8s;
  struct Shown {
    std::string title;
    SteadyClock::time_point at;
  };
  std::vector<Shown> shown_;
  void show_next() {
    std::string title = "w" + std::to_string(shown_.size());
    show_window("Editor", title);
    shown_.push_back({title, SteadyClock::now()});
  }
  // Waits for `pred` while the user keeps moving on to the next window every kWindowTime.
  bool work_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                  bool switching = true) {
    auto end = SteadyClock::now() + timeout;
    while (SteadyClock::now() < end) {
      if (switching && !shown_.empty() && SteadyClock::now() - shown_.back().at >= kWindowTime)
        show_next();
      if (pred()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return pred();
  }
  void work_for(std::chrono::milliseconds d) {
    work_until([] { return false; }, d);
  }

  // --- the agent ---------------------------------------------------------------------------

  // settings.json and the token in the Secret Service, as a connection code leaves them, with
  // the periods a user chose.
  void pair_files(int capture_interval, int sync_interval, int idle_threshold) {
    json settings = paired_settings(base_url(), kWorkspace);
    settings["idle_threshold_seconds"] = idle_threshold;
    settings["capture_interval_seconds"] = capture_interval;
    settings["sync_interval_seconds"] = sync_interval;
    ProcessResult r = pair_agent(home_, settings, env(), kToken);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Launches the agent through WebKitWebDriver, automation allowed.
  void launch(std::vector<std::string> args) {
    EnvChanges e = env();
    e.insert_or_assign("PELMITRAX_TEST_AUTOMATION", text("1"));
    driver_ = std::make_unique<WebDriver>(e);
    args.insert(args.begin(), "--automation");
    driver_->start_session(AGENT_BINARY, args, 60s);
    ASSERT_TRUE(wait_until(
        [&] { return !(main_ = driver_->window_with_title("Pelmitrax")).empty(); }, 30s));
    ASSERT_TRUE(wait_until(
        [&] { return !(mini_ = driver_->window_with_title("Pelmitrax Timer")).empty(); }, 30s));
    driver_->switch_to(main_);
  }

  json call(const std::string& name, const json& args = json::object()) {
    driver_->switch_to(main_);
    return driver_->invoke(name, args);
  }
  json call_ok(const std::string& name, const json& args = json::object()) {
    json answer = call(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.value("ok", json());
  }
  json status() { return call_ok("cmd_status"); }
  bool visible(const std::string& label) {
    return call("plugin:window|is_visible", {{"label", label}}).value("ok", false);
  }

  json js(const std::string& body, const json& args = json::array()) {
    driver_->switch_to(main_);
    return driver_->execute(std::string(kPageHelpers) + body, args);
  }
  bool page_soon(const std::string& expression, std::chrono::milliseconds timeout = 15s) {
    bool ok = wait_until(
        [&] {
          try {
            return js("return Boolean(" + expression + ");").get<bool>();
          } catch (const std::exception&) {
            return false;
          }
        },
        timeout);
    if (!ok)
      ADD_FAILURE() << expression << "\npage: " << js("return document.body.innerText;").dump();
    return ok;
  }
  void click_text(const std::string& selector, const std::string& label) {
    ASSERT_TRUE(js("var el = byText(arguments[0], arguments[1]); if (!el) return false; "
                   "el.click(); return true;",
                   json::array({selector, label}))
                    .get<bool>())
        << selector << " " << label;
  }

  std::vector<QueuedSegment> queued_segments() const {
    std::vector<QueuedSegment> out;
    if (!std::filesystem::exists(data_dir() / "agent.db")) return out;
    auto db = queue::Connection::open(data_dir() / "agent.db", 5000);
    auto st = db.prepare(
        "SELECT id, app_name, window_title, attempt_count, last_error FROM pending_segments "
        "ORDER BY started_at");
    while (st.step())
      out.push_back({st.column_text(0), st.column_optional_text(1), st.column_optional_text(2),
                     st.column_int64(3), st.column_optional_text(4)});
    return out;
  }
  std::int64_t count_rows(const std::string& table) const {
    auto db = queue::Connection::open(data_dir() / "agent.db", 5000);
    return scalar(db, "SELECT COUNT(*) FROM " + table);
  }

  TempDir home_;
  PrivateBus bus_{true};
  std::unique_ptr<PrivateXServer> x_;
  std::unique_ptr<FakeWindowManager> wm_;
  std::unique_ptr<FakeInput> input_;
  std::unique_ptr<User> user_;

  std::uint16_t port_ = 0;
  std::unique_ptr<fake::FakeService> service_;
  std::atomic<int> entries_answer_{201};
  std::mutex mu_;
  std::vector<Post> posts_;

  std::unique_ptr<WebDriver> driver_;
  std::string main_, mini_;
};

// ---------------------------------------------------------------------------------------------
// A working session: paired from the page, windows switched, an absence, a screenshot.

class WorkingSession : public WholeSystem {
 protected:
  void configure(fake::FakeService& s) override {
    s.set_reply("GET /projects",
                fake::Reply::json(200, json::array({{{"id", "p-1"}, {"name", "Website"}},
                                                    {{"id", "p-2"}, {"name", "Mobile"}}})));
    s.set_reply("GET /projects/{}/tasks",
                fake::Reply::json(200, json::array({{{"id", "t-1"}, {"name", "Design"}}})));
    s.set_reply("GET /app-usage/settings",
                fake::Reply::json(200, {{"settings",
                                         {{"enabled", true},
                                          {"collectDomains", false},
                                          {"collectWindowTitles", true},
                                          {"collectInputActivity", true}}}}));
    s.set_reply("GET /screenshots/agent-config",
                fake::Reply::json(200, {{"enabled", true},
                                        {"intervalSeconds", 30},  // the agent's floor is 60
                                        {"jpegQuality", 60},
                                        {"captureAllMonitors", true},
                                        {"onlyWhileTimerRunning", false},
                                        {"blur", false},
                                        {"excludedApps", json::array({"keepass"})}}));
  }
};

TEST_F(WorkingSession, PairedFromThePageItTracksSwitchesAnAbsenceAndAScreenshotAndReportsThem) {
  FakeNotificationServer notifications(bus_.address());
  launch({});
  ASSERT_FALSE(HasFatalFailure());
  status();
  page_soon("textOf('[data-testid=status-line]') === 'Arrêté'");

  // Pairing: the connection code pasted into the settings view.
  click_text(".tab", "Paramètres");
  json code = {{"apiBaseUrl", base_url()}, {"workspaceId", kWorkspace}, {"token", kToken}};
  js("setValue(document.querySelector('textarea[name=connectionCode]'), arguments[0]);",
     json::array({code.dump(2)}));
  js("document.querySelector('[data-action=import]').click();");
  page_soon("textOf('.toast') === \"Connexion de l'agent importée\"");

  // The shortest periods the form lets through: a sampling period of 1 is raised to 2.
  js("setValue(document.querySelector('[name=captureInterval]'), '1');"
     "setValue(document.querySelector('[name=syncInterval]'), '10');");
  js("document.querySelector('[data-action=save]').click();");
  page_soon("textOf('.toast') === 'Paramètres enregistrés'");
  json settings = call_ok("cmd_get_settings");
  EXPECT_EQ(settings["capture_interval_seconds"], 2);
  EXPECT_EQ(settings["sync_interval_seconds"], 10);
  EXPECT_EQ(settings["workspace_id"], kWorkspace);
  EXPECT_EQ(settings["api_base_url"], base_url());
  EXPECT_EQ(call_ok("cmd_has_token"), true);

  // The form stops the idle threshold at 60 s; the user writes a shorter one into the file.
  json file = json::parse(read_file(settings_file()));
  file["idle_threshold_seconds"] = 5;
  write_file(settings_file(), file.dump(2));

  // What the records are filed under: project, task, billable.
  click_text(".tab", "Suivi");
  page_soon("!document.querySelector('.setup')");
  page_soon("document.querySelectorAll('select[name=project] option').length === 3");
  js("setValue(document.querySelector('select[name=project]'), 'p-1');");
  page_soon("document.querySelectorAll('select[name=task] option').length === 2");
  js("setValue(document.querySelector('select[name=task]'), 't-1');");
  js("document.querySelector('input[name=billable]').click();");
  ASSERT_TRUE(wait_until([&] {
    json s = call_ok("cmd_get_settings");
    return s["default_task_id"] == "t-1" && s["default_billable"] == true;
  }));
  settings = call_ok("cmd_get_settings");
  EXPECT_EQ(settings["default_project_id"], "p-1");
  EXPECT_EQ(settings["idle_threshold_seconds"], 5);

  // At work in the editor, then tracking starts from the page.
  show_window("Code", "main.cpp");
  user_->set_active(true);
  std::this_thread::sleep_for(500ms);
  const std::int64_t started = unix_now();
  click_text("button", "Démarrer le suivi");
  page_soon("textOf('[data-testid=status-line]') === 'En cours'");
  page_soon("textOf('[data-testid=assignment-line]') === 'Website · Design Facturable'");

  // The first upload tick reads the usage policy (titles and input counts allowed); two
  // sampling ticks later the input listener runs, and five key presses count for the editor.
  ASSERT_TRUE(service_->wait_for_requests(1, "GET /app-usage/settings", 40s));
  std::this_thread::sleep_for(5s);
  input_->type_text("hello");
  std::this_thread::sleep_for(3s);

  // Over to the browser.
  const std::int64_t switched = unix_now();
  show_window("Firefox", "Docs");
  std::this_thread::sleep_for(8s);

  // The user walks away: past the 5 s threshold the samples are idle and the page says so.
  user_->set_active(false);
  const std::int64_t away = unix_now();
  ASSERT_TRUE(wait_until([&] { return status()["is_idle"] == true; }, 30s));
  page_soon("(textOf('[data-testid=idle-cell]') || '').indexOf('(absent)') >= 0");
  std::this_thread::sleep_for(4s);

  // Back at the browser.
  user_->set_active(true);
  const std::int64_t back = unix_now();
  ASSERT_TRUE(wait_until([&] { return status()["is_idle"] == false; }, 30s));

  // Both closed segments reach the service while the run goes on; the page shows the live
  // sample and an empty, synchronised queue.
  ASSERT_TRUE(wait_until([&] { return accepted().size() >= 2; }, 45s)) << posts().size();
  page_soon("textOf('.grid .cell:nth-child(1) .ellipsis') === 'Firefox'");
  page_soon("textOf('.grid .cell:nth-child(2) .ellipsis') === 'Docs'");
  page_soon("textOf('[data-testid=pending-count]') === '0'");
  page_soon("textOf('[data-testid=sync-badge]') === 'Synchronisé'");

  // The service's policy turned screenshots on (the local setting is off): one capture a
  // minute after the start, uploaded on the next tick, and the desktop is told.
  ASSERT_TRUE(service_->wait_for_requests(1, "POST /screenshots/upload", 100s));
  ASSERT_TRUE(wait_until([&] { return !notifications.notifications().empty(); }, 15s));
  auto note = notifications.notifications().front();
  EXPECT_EQ(note.summary, "Screenshot saved");
  EXPECT_EQ(note.body, "A screenshot has been synced with Pelmitrax.");
  EXPECT_EQ(note.app_name, "Pelmitrax");

  // A look into the password manager and back: its usage row keeps no title, whatever the
  // policy allows. (After the screenshot, which the policy's exclusion would have skipped.)
  auto usage_items = [&] {
    std::vector<json> items;
    for (const auto& r : service_->requests_to("POST /app-usage")) {
      EXPECT_EQ(r.header("x-workspace-id"), kWorkspace);
      json body = r.json();
      for (const auto& item : body["items"]) items.push_back(item);
    }
    std::sort(items.begin(), items.end(), [](const json& a, const json& b) {
      return unix_of(a["startedAt"]) < unix_of(b["startedAt"]);
    });
    return items;
  };
  const std::int64_t to_vault = unix_now();
  show_window("KeePassXC", "Passwords.kdbx");
  std::this_thread::sleep_for(8s);
  const std::int64_t from_vault = unix_now();
  show_window("Firefox", "Docs");
  // Its segment and usage row go up with the next upload ticks (the two rows are written one
  // after the other, so a tick may fall between them); the stop would not send the usage row.
  ASSERT_TRUE(wait_until([&] { return usage_items().size() >= 4 && posts().size() >= 4; }, 30s))
      << usage_items().size() << " " << posts().size();
  // Long enough in the browser for the stop's segment to count.
  while (unix_now() < from_vault + 9) std::this_thread::sleep_for(200ms);

  // Stop from the page: the open segment is written and flushed before the answer.
  const std::int64_t stopped = unix_now();
  click_text("button", "Arrêter le suivi");
  page_soon("textOf('[data-testid=status-line]') === 'Arrêté'", 30s);
  page_soon("textOf('.toast') === 'Suivi arrêté'");
  page_soon("textOf('[data-testid=sync-badge]') === 'Synchronisé'");
  EXPECT_TRUE(js("return document.querySelector('[data-testid=last-error]');").is_null());

  // The time entries: editor, browser until the absence, browser again, the password manager
  // (a segment keeps its title) and the browser until the stop.
  auto all = posts();
  ASSERT_EQ(all.size(), 5u) << all.size();
  std::vector<json> entries;
  for (const auto& p : all) {
    EXPECT_EQ(p.answer, 201);
    entries.push_back(p.body);
  }
  std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return unix_of(a["startTime"]) < unix_of(b["startTime"]);
  });
  const std::vector<std::string> labels = {"Code — main.cpp", "Firefox — Docs", "Firefox — Docs",
                                           "KeePassXC — Passwords.kdbx", "Firefox — Docs"};
  std::set<std::string> refs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].dump());
    const json& e = entries[i];
    EXPECT_EQ(e.size(), 8u);
    EXPECT_EQ(e["description"], labels[i]);
    EXPECT_EQ(e["projectId"], "p-1");
    EXPECT_EQ(e["taskId"], "t-1");
    EXPECT_EQ(e["billable"], true);
    EXPECT_EQ(e["source"], "desktop-v1");
    EXPECT_TRUE(is_uuid_v7(e["sourceRef"]));
    refs.insert(e.value("sourceRef", ""));
    EXPECT_GE(unix_of(e["endTime"]) - unix_of(e["startTime"]), 5);
  }
  EXPECT_EQ(refs.size(), 5u);
  for (const auto& r : service_->requests_to("POST /time-entries")) {
    EXPECT_EQ(r.header("authorization"), "Bearer "s + kToken);
    EXPECT_EQ(r.header("x-workspace-id"), kWorkspace);
  }
  const std::int64_t a_start = unix_of(entries[0]["startTime"]),
                     a_end = unix_of(entries[0]["endTime"]);
  const std::int64_t b_start = unix_of(entries[1]["startTime"]),
                     b_end = unix_of(entries[1]["endTime"]);
  const std::int64_t c_start = unix_of(entries[2]["startTime"]),
                     c_end = unix_of(entries[2]["endTime"]);
  const std::int64_t k_start = unix_of(entries[3]["startTime"]),
                     k_end = unix_of(entries[3]["endTime"]);
  const std::int64_t e_start = unix_of(entries[4]["startTime"]),
                     e_end = unix_of(entries[4]["endTime"]);
  // The first sample is one period after the start.
  EXPECT_GE(a_start, started + 1);
  EXPECT_LE(a_start, started + 2 + kSlack);
  // The switch ends one segment where the next begins.
  EXPECT_EQ(a_end, b_start);
  EXPECT_GE(a_end, switched - 1);
  EXPECT_LE(a_end, switched + 2 + kSlack);
  // The browser's segment ends with the first idle sample, 5 s after the last input.
  EXPECT_GE(b_end, away + 5 - 1);
  EXPECT_LE(b_end, away + 5 + 2 + kSlack);
  // Nothing is recorded while away; the return opens a new segment.
  EXPECT_GE(c_start, back - 1);
  EXPECT_LE(c_start, back + 2 + kSlack);
  EXPECT_GT(c_start, b_end);
  EXPECT_EQ(c_end, k_start);
  EXPECT_GE(k_start, to_vault - 1);
  EXPECT_LE(k_start, to_vault + 2 + kSlack);
  EXPECT_EQ(k_end, e_start);
  EXPECT_GE(k_end, from_vault - 1);
  EXPECT_LE(k_end, from_vault + 2 + kSlack);
  // The stop closes the last one.
  EXPECT_GE(e_end, stopped - 1);
  EXPECT_LE(e_end, stopped + kSlack);

  // The usage rows of the four segments the sampling closed (the stop's last one has none),
  // with titles and input counts as the policy allows.
  std::vector<json> items = usage_items();
  ASSERT_EQ(items.size(), 4u) << json(items).dump();
  const std::vector<std::string> apps = {"Code", "Firefox", "Firefox", "KeePassXC"};
  const std::vector<json> titles = {"main.cpp", "Docs", "Docs", nullptr};
  std::set<std::string> keys;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].dump());
    EXPECT_EQ(items[i]["appName"], apps[i]);
    EXPECT_EQ(items[i]["windowTitle"], titles[i]);
    EXPECT_TRUE(items[i]["domain"].is_null());
    EXPECT_EQ(items[i]["projectId"], "p-1");
    EXPECT_EQ(items[i]["taskId"], "t-1");
    EXPECT_EQ(items[i]["billable"], true);
    EXPECT_TRUE(items[i]["timeEntryId"].is_null());
    EXPECT_TRUE(is_uuid_v7(items[i]["idempotencyKey"]));
    keys.insert(items[i].value("idempotencyKey", ""));
    EXPECT_EQ(unix_of(items[i]["startedAt"]), unix_of(entries[i]["startTime"]));
    EXPECT_EQ(unix_of(items[i]["endedAt"]), unix_of(entries[i]["endTime"]));
    EXPECT_EQ(items[i]["keystrokeCount"], i == 0 ? 5 : 0);
    EXPECT_GT(items[i]["mouseEventCount"].get<std::int64_t>(), 0);
    EXPECT_GT(items[i]["activityLevel"].get<std::int64_t>(), 0);
    EXPECT_LE(items[i]["activityLevel"].get<std::int64_t>(), 100);
  }
  EXPECT_EQ(keys.size(), 4u);

  // The screenshot: the whole 640 x 480 screen as a JPEG, taken during the run.
  auto shots = service_->requests_to("POST /screenshots/upload");
  ASSERT_EQ(shots.size(), 1u);
  json shot = shots[0].json();
  EXPECT_EQ(shot["fileFormat"], "jpeg");
  EXPECT_EQ(shot["widthPx"], 640);
  EXPECT_EQ(shot["heightPx"], 480);
  EXPECT_EQ(shot["monitorIndex"], 0);
  EXPECT_EQ(shot["blurred"], false);
  EXPECT_TRUE(is_uuid_v7(shot["idempotencyKey"]));
  EXPECT_GE(unix_of(shot["capturedAt"]), started + 60 - 1);
  EXPECT_LT(unix_of(shot["capturedAt"]), stopped + 1);
  std::string jpeg = base64_decode(shot.value("dataBase64", ""));
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");

  // What the agent reports afterwards, and an empty queue.
  json st = status();
  EXPECT_EQ(st["running"], false);
  EXPECT_TRUE(st["started_at"].is_null());
  EXPECT_EQ(st["current_app"], "Firefox");
  EXPECT_EQ(st["current_window"], "Docs");
  EXPECT_EQ(st["is_idle"], false);
  EXPECT_EQ(st["pending_count"], 0);
  EXPECT_EQ(st["last_sync_uploaded"], 1);
  EXPECT_EQ(st["last_sync_failed"], 0);
  EXPECT_TRUE(st["last_sync_at"].is_string());
  EXPECT_TRUE(st["last_error"].is_null());
  EXPECT_EQ(st["sync_state"], "synced");
  EXPECT_EQ(count_rows("pending_segments"), 0);
  EXPECT_EQ(count_rows("pending_app_usage"), 0);
  EXPECT_EQ(count_rows("pending_screenshots"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(data_dir() / "screenshots"));
}

// ---------------------------------------------------------------------------------------------
// The service's own timer, started from another client, followed by the mini-timer window.

class ServiceTimer : public WholeSystem {
 protected:
  struct Timer {
    bool running = false;
    std::string id, start, description;
  };
  void configure(fake::FakeService& s) override {
    s.set_handler("GET /timer/", [this](const fake::RecordedRequest&) {
      std::lock_guard lock(timer_mu_);
      if (!timer_.running) return fake::Reply::json(200, nullptr);
      return fake::Reply::json(
          200,
          {{"id", timer_.id}, {"startTime", timer_.start}, {"description", timer_.description}});
    });
    s.set_handler("PATCH /time-entries/{}", [this](const fake::RecordedRequest& r) {
      std::lock_guard lock(timer_mu_);
      json body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body["description"].is_string())
        timer_.description = body["description"];
      return fake::Reply::json(200, {{"id", timer_.id}});
    });
    s.set_handler("POST /timer/stop", [this](const fake::RecordedRequest&) {
      std::lock_guard lock(timer_mu_);
      timer_.running = false;
      return fake::Reply::json(200, json::object());
    });
  }
  // Started from the web app `ago` before now.
  void start_timer_elsewhere(std::chrono::seconds ago, const std::string& id,
                             const std::string& description) {
    std::int64_t at = unix_now() - ago.count();
    std::lock_guard lock(timer_mu_);
    timer_ = {true, id, time_text::rfc3339_seconds_z(at), description};
  }
  json mini(const std::string& script) {
    driver_->switch_to(mini_);
    return driver_->execute(script);
  }
  std::string mini_text(const std::string& id) {
    return mini("return document.getElementById('" + id + "').textContent;").get<std::string>();
  }
  std::string mini_field() {
    return mini("return document.getElementById('desc-input').value;").get<std::string>();
  }

  std::mutex timer_mu_;
  Timer timer_;
};

TEST_F(ServiceTimer, ATimerStartedElsewhereShowsTheMiniTimerWhereItIsRenamedAndStopped) {
  pair_files(10, 15, 300);
  launch({"--minimised"});
  ASSERT_FALSE(HasFatalFailure());

  // No timer yet: the page (at load and a second later) and the shell's poll (6 s after set-up)
  // have read the service, and the window stays hidden.
  ASSERT_TRUE(wait_until([&] { return service_->requests_to("GET /timer/").size() >= 3; }, 30s));
  EXPECT_FALSE(visible("mini-timer"));

  // Started from the web app an hour ago: the window comes up within a poll period.
  start_timer_elsewhere(1h + 2min + 3s, "te-web-7", "Revue de code");
  ASSERT_TRUE(wait_until([&] { return visible("mini-timer"); }, 20s));
  ASSERT_TRUE(wait_until([&] { return mini_field() == "Revue de code"; }, 20s)) << mini_field();
  EXPECT_EQ(mini_text("time").substr(0, 6), "01:02:") << mini_text("time");
  EXPECT_EQ(mini_text("btn-action"), "\u25a0");

  // The user renames the running entry in the window.
  mini(
      "var f = document.getElementById('desc-input'); f.value = 'Revue de code, PR 12';"
      "f.dispatchEvent(new Event('input'));");
  ASSERT_TRUE(service_->wait_for_requests(1, "PATCH /time-entries/{}", 10s));
  auto patch = service_->requests_to("PATCH /time-entries/{}").front();
  EXPECT_EQ(patch.path, "/api/time-entries/te-web-7");
  EXPECT_EQ(patch.json(), json({{"description", "Revue de code, PR 12"}}));
  EXPECT_EQ(patch.header("authorization"), "Bearer "s + kToken);
  EXPECT_EQ(patch.header("x-workspace-id"), kWorkspace);
  ASSERT_TRUE(wait_until([&] { return mini_text("save-status") == "\u2713 enregistr\u00e9"; }, 5s))
      << mini_text("save-status");

  // Stopped from the window: the service is told, and the window goes away at the next poll.
  mini("document.getElementById('btn-action').click();");
  ASSERT_TRUE(service_->wait_for_requests(1, "POST /timer/stop", 10s));
  EXPECT_EQ(service_->requests_to("POST /timer/stop").front().body, "{}");
  ASSERT_TRUE(wait_until([&] { return !visible("mini-timer"); }, 20s));
  EXPECT_EQ(mini_text("time"), "00:00:00");
  EXPECT_EQ(mini_text("btn-action"), "\u25b6");
  EXPECT_EQ(service_->requests_to("PATCH /time-entries/{}").size(), 1u);

  // The service's timer is not the agent's tracking: nothing was tracked or queued.
  EXPECT_EQ(status()["running"], false);
  EXPECT_TRUE(posts().empty());
  EXPECT_FALSE(visible("main"));
}

// ---------------------------------------------------------------------------------------------
// Outages: nothing recorded meanwhile is lost or sent twice.

class Outage : public WholeSystem {
 protected:
  // Drains as the service saw them: requests less than 3 s apart belong to one drain.
  std::vector<std::vector<Post>> drains() {
    std::vector<std::vector<Post>> out;
    for (const auto& p : posts()) {
      if (out.empty() || p.at - out.back().back().at > 3s) out.emplace_back();
      out.back().push_back(p);
    }
    return out;
  }

  // Every window shown is at the service exactly once, under its label, and the entries follow
  // one another without gap or overlap (the user never stopped working).
  void expect_every_window_once(std::size_t windows) {
    auto ok = accepted();
    std::vector<json> entries;
    for (const auto& [ref, bodies] : ok) {
      EXPECT_EQ(bodies.size(), 1u)
          << "segment " << ref << " accepted " << bodies.size() << " times";
      entries.push_back(bodies.front());
    }
    // A segment sent again is sent as it was.
    for (const auto& p : posts()) {
      if (ok.count(p.ref)) {
        EXPECT_EQ(p.body, ok[p.ref].front()) << "segment " << p.ref << " changed";
      }
    }
    std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
      return unix_of(a["startTime"]) < unix_of(b["startTime"]);
    });
    ASSERT_EQ(entries.size(), windows) << json(entries).dump();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["description"], "Editor — w" + std::to_string(i)) << entries[i].dump();
      if (i > 0) {
        EXPECT_EQ(entries[i]["startTime"], entries[i - 1]["endTime"]) << i;
      }
    }
  }
};

TEST_F(Outage, RefusedThenFailingThenHangingThenBackLosesNothingAndSendsNothingTwice) {
  pair_files(2, 10, 300);
  launch({"--minimised"});
  ASSERT_FALSE(HasFatalFailure());
  user_->set_active(true);
  show_next();
  ASSERT_EQ(call("cmd_start"), json({{"ok", nullptr}}));

  // Connection refused: the drain ends at its first row, which keeps its network error; the
  // state turns offline.
  service_down();
  ASSERT_TRUE(work_until([&] { return status()["sync_state"] == "offline"; }, 40s));
  json st = status();
  EXPECT_GE(st["last_sync_failed"].get<int>(), 1);
  EXPECT_GE(st["pending_count"].get<int>(), 1);
  EXPECT_TRUE(st["last_error"].is_null()) << st.dump();
  auto rows = queued_segments();
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.front().attempts, 1);
  EXPECT_EQ(rows.front().last_error.value_or("").rfind("network: ", 0), 0u)
      << rows.front().last_error.value_or("");

  // The service answers again, with 503 and a wait shorter than a tick: each drain ends at its
  // first row, and the next tick sends it again.
  entries_answer_ = 503;
  service_up();
  // Each drain sends its rows one after another; the second one has retried the first one's
  // rows once every one of them came again (a check at its first row would race the rest).
  auto retried_all = [&] {
    auto d = drains();
    if (d.size() < 2) return false;
    return std::all_of(d[0].begin(), d[0].end(), [&](const Post& first) {
      return std::any_of(d[1].begin(), d[1].end(),
                         [&](const Post& p) { return p.ref == first.ref; });
    });
  };
  // The first 503 comes after the back-off of the refused connection (one tick).
  EXPECT_TRUE(work_until(retried_all, 60s))
      << "the rows of the first drain were not all retried by the next";
  auto d = drains();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0].size(), 1u) << "a 503 ends the drain";
  EXPECT_LT(d[1].front().at - d[0].front().at, 16s)
      << "a wait of 5 s must not hold the upload off longer than the next tick";
  st = status();
  EXPECT_EQ(st["sync_state"], "offline");
  rows = queued_segments();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().last_error,
            "HTTP 503 Service Unavailable on POST /time-entries: down for maintenance");

  // Then it hangs: the request is given up after the 15 s timeout. The window stays put
  // meanwhile (a switch would wait for the queue the drain holds), and the service is back
  // before the drain goes on to its next row.
  const std::size_t before_hang = posts().size();
  entries_answer_ = 0;
  ASSERT_TRUE(work_until([&] { return posts().size() > before_hang; }, 30s, false));
  entries_answer_ = 201;
  const std::string hung = posts()[before_hang].ref;
  // Resent on a later tick and accepted.
  ASSERT_TRUE(work_until([&] { return accepted().count(hung) > 0; }, 60s, false));
  auto sent = posts();
  EXPECT_GE(std::count_if(sent.begin(), sent.end(), [&](const Post& p) { return p.ref == hung; }),
            2);
  ASSERT_TRUE(work_until(
      [&] {
        json s = status();
        return s["sync_state"] == "synced" && s["pending_count"] == 0;
      },
      40s, false));

  // One more window, then stop once the open one has lasted long enough to be a segment (its
  // bucket opens with the first sample after the switch): it goes with the final flush.
  work_for(kWindowTime + 1s);
  work_until([&] { return SteadyClock::now() - shown_.back().at >= 9s; }, 20s, false);
  ASSERT_EQ(call("cmd_stop"), json({{"ok", nullptr}}));
  expect_every_window_once(shown_.size());
  EXPECT_TRUE(queued_segments().empty());
  st = status();
  EXPECT_EQ(st["sync_state"], "synced");
  EXPECT_EQ(st["pending_count"], 0);
}

// A drain that fails as a whole (agent.db refuses to delete an accepted row) backs the upload
// loop off by 1, 3, then 7 ticks; the working ticks show in the usage uploads, which run on every
// working tick and, refused by a dropped connection, keep their row for the next one.
TEST_F(Outage, AFailingQueueBacksOffOneThreeAndSevenTicksThenResumesEveryTick) {
  pair_files(2, 10, 300);
  std::vector<SteadyClock::time_point> usage_posts;
  std::mutex usage_mu;
  service_->set_handler("POST /app-usage", [&](const fake::RecordedRequest&) {
    std::lock_guard lock(usage_mu);
    usage_posts.push_back(SteadyClock::now());
    return fake::Reply::drop();
  });
  auto usage_at = [&] {
    std::lock_guard lock(usage_mu);
    return usage_posts;
  };
  {
    std::filesystem::create_directories(data_dir());
    queue::Connection db = queue::open_local_buffer(data_dir());
    db.prepare(
          "INSERT INTO pending_segments (id, started_at, ended_at, app_name, window_title, "
          "duration_seconds, workspace_id) VALUES ('0190d5a2-0000-7000-8000-0000000000b1', "
          "strftime('%s','now') - 120, strftime('%s','now') - 60, 'Editor', 'broken', 60, ?1)")
        .bind(1, kWorkspace)
        .run();
    db.exec(
        "CREATE TRIGGER refuse_delete BEFORE DELETE ON pending_segments"
        " WHEN OLD.window_title = 'broken' BEGIN SELECT RAISE(FAIL, 'disk said no'); END");
    db.prepare(
          "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, "
          "ended_at, app_name) VALUES ('0190d5a2-0000-7000-8000-0000000000c1', ?1, "
          "'0190d5a2-0000-7000-8000-0000000000c2', strftime('%s','now') - 120, "
          "strftime('%s','now') - 60, 'Editor')")
        .bind(1, kWorkspace)
        .run();
  }
  launch({"--minimised"});
  ASSERT_FALSE(HasFatalFailure());
  user_->set_active(true);
  ASSERT_EQ(call("cmd_start"), json({{"ok", nullptr}}));

  // Working ticks 1, 3 and 7 of the 10 s grid fail their drain.
  ASSERT_TRUE(wait_until([&] { return usage_at().size() >= 3; }, 110s)) << usage_at().size();
  // The third drain may still be running when its usage post arrives: wait for the state it
  // leaves (seven ticks pass before the next drain).
  json st;
  EXPECT_TRUE(wait_until(
      [&] {
        st = status();
        return st["sync_state"] == "offline" && st["pending_count"] == 1;
      },
      30s))
      << st.dump();
  EXPECT_EQ(st["sync_state"], "offline");
  EXPECT_EQ(st["last_error"], "sync: disk said no");
  EXPECT_EQ(st["pending_count"], 1);
  // Accepted once; the failing ticks after it retry the DELETE, not the upload.
  EXPECT_EQ(posts().size(), 1u);

  // The disk takes the DELETE again; the next working tick, 7 skipped ticks on, drains fine and
  // ends the back-off, so the tick after it works too.
  {
    auto db = queue::Connection::open(data_dir() / "agent.db", 5000);
    db.exec("DROP TRIGGER refuse_delete");
  }
  ASSERT_TRUE(wait_until([&] { return usage_at().size() >= 5; }, 120s)) << usage_at().size();
  auto at = usage_at();
  const double period = 10.0;
  auto ticks_between = [&](std::size_t i) {
    return std::chrono::duration<double>(at[i + 1] - at[i]).count() / period;
  };
  // 1 skipped tick, then 3, then 7, then none; half a tick of slack for a busy machine.
  EXPECT_NEAR(ticks_between(0), 2.0, 0.5);
  EXPECT_NEAR(ticks_between(1), 4.0, 0.5);
  EXPECT_NEAR(ticks_between(2), 8.0, 0.5);
  EXPECT_NEAR(ticks_between(3), 1.0, 0.5);
  // Likewise the drain after the fifth usage post.
  EXPECT_TRUE(wait_until(
      [&] {
        st = status();
        return st["sync_state"] == "synced" && st["pending_count"] == 0;
      },
      30s))
      << st.dump();
  EXPECT_EQ(st["sync_state"], "synced");
  EXPECT_EQ(st["pending_count"], 0);
  // A good drain leaves the last error in place.
  EXPECT_EQ(st["last_error"], "sync: disk said no");
  ASSERT_EQ(call("cmd_stop"), json({{"ok", nullptr}}));
}

// ---------------------------------------------------------------------------------------------
// Tray quit with rows queued while the service cannot be reached.

class TrayQuit : public WholeSystem {
 protected:
  struct Menu {
    std::string bus_name, path;
    std::map<std::string, int> ids;
  };
  Menu tray_menu() {
    Menu m;
    EXPECT_TRUE(wait_until(
        [&] {
          auto items = host_.items();
          if (items.empty()) return false;
          m.bus_name = items.front().bus_name;
          m.path = tray_menu_path(bus_.address(), items.front());
          for (const auto& e : dbusmenu_entries(bus_.address(), m.bus_name, m.path))
            m.ids[e.label] = e.id;
          return m.ids.count("Start tracking") && m.ids.count("Quit Pelmitrax");
        },
        30s));
    return m;
  }
  void click(const Menu& m, const std::string& label) {
    ASSERT_TRUE(m.ids.count(label)) << label;
    dbusmenu_click(bus_.address(), m.bus_name, m.path, m.ids.at(label));
  }

  // Tracks three windows with the service out of reach, then quits from the tray; `before_quit`
  // runs just before the click.
  ProcessResult run_then_quit(const std::function<void()>& before_quit) {
    service_down();
    pair_files(2, 10, 300);
    Process agent({AGENT_BINARY, "--minimised"}, env());
    Menu m = tray_menu();
    if (m.ids.empty()) return agent.wait(1s);
    user_->set_active(true);
    show_next();
    click(m, "Start tracking");
    // Windows 0 and 1 are closed by switches and meet two upload ticks; window 2 stays open
    // long enough for its segment to count (its bucket opens with the first sample after it).
    work_until([&] { return shown_.size() == 3; }, 60s);
    work_until([&] { return SteadyClock::now() - shown_.back().at > 9s; }, 20s, false);
    EXPECT_EQ(shown_.size(), 3u);
    before_quit();
    quit_clicked_ = SteadyClock::now();
    click(m, "Quit Pelmitrax");
    return agent.wait(40s);
  }

  FakeTrayHost host_{bus_.address()};
  SteadyClock::time_point quit_clicked_;
};

TEST_F(TrayQuit, WithTheServiceUnreachableTheFinalFlushTriesAndEveryRowStaysOnDisk) {
  ProcessResult r = run_then_quit([] {});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("final flush: 0 uploaded, 3 pending"), std::string::npos) << r.err;

  auto rows = queued_segments();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].app, "Editor");
    EXPECT_EQ(rows[i].title, "w" + std::to_string(i));
  }
  // Every drain, the final flush included, tries the oldest row and ends at its failure: the
  // rows after it would only fail the same way, so they are left untried.
  EXPECT_EQ(rows[0].last_error.value_or("").rfind("network: ", 0), 0u)
      << rows[0].last_error.value_or("");
  EXPECT_GE(rows[0].attempts, 2) << "window 0 met the upload ticks and the flush";
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].attempts, 0) << i;
    EXPECT_FALSE(rows[i].last_error) << i;
  }
}

TEST_F(TrayQuit, WhenTheServiceIsBackByTheQuitEveryQueuedRowIsSentOnce) {
  ProcessResult r = run_then_quit([&] { service_up(); });
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto ok = accepted();
  std::string seen;
  for (const auto& p : posts()) seen += p.body.dump() + " -> " + std::to_string(p.answer) + "\n";
  for (const auto& q : queued_segments()) seen += "queued " + q.title.value_or("-") + "\n";
  ASSERT_EQ(ok.size(), 3u) << seen << r.err;
  std::set<std::string> labels;
  for (const auto& [ref, bodies] : ok) {
    EXPECT_EQ(bodies.size(), 1u) << ref;
    labels.insert(bodies.front().value("description", ""));
  }
  EXPECT_EQ(labels, (std::set<std::string>{"Editor — w0", "Editor — w1", "Editor — w2"}));
  // The open window's segment only exists from the quit on: the final flush sent it.
  for (const auto& p : posts()) {
    if (p.body.value("description", "") == "Editor — w2") {
      EXPECT_GE(p.at, quit_clicked_);
    }
  }
  EXPECT_TRUE(queued_segments().empty());
}

}  // namespace
}  // namespace agent::test
