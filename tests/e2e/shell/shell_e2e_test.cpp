// The real agent under Xvfb, driven through WebKitWebDriver: its two windows, pages served
// under the policy, the page bridge, permissions, events, single instance, tray and
// notifications. Each test has its own D-Bus bus and throwaway folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "queue/local_buffer.h"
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
using nlohmann::json;

std::optional<std::string> text(const std::string& s) { return std::optional<std::string>(s); }

// How many SHA-256 source expressions a policy holds.
long digests_in(const std::string& csp) {
  long n = 0;
  for (auto pos = csp.find("'sha256-"); pos != std::string::npos;
       pos = csp.find("'sha256-", pos + 1))
    ++n;
  return n;
}

// Whether process `pid` holds a listening TCP socket on 127.0.0.1:port.
bool process_listens_on(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
      inodes.insert("socket:[" + inode + "]");
  }
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && inodes.count(target.string())) return true;
  }
  return false;
}

class ShellE2E : public ::testing::Test {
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
    return e;
  }

  // Launches the agent through the driver with automation allowed.
  WebDriver& launch(std::vector<std::string> args = {}) {
    EnvChanges e = env();
    e.insert_or_assign("PELMITRAX_TEST_AUTOMATION", text("1"));
    driver_ = std::make_unique<WebDriver>(e);
    args.insert(args.begin(), "--automation");
    driver_->start_session(AGENT_BINARY, args);
    EXPECT_TRUE(wait_until([&] { return log_has("setup.done"); }));
    main_ = driver_->window_with_title("Pelmitrax");
    mini_ = driver_->window_with_title("Pelmitrax Timer");
    EXPECT_FALSE(main_.empty());
    EXPECT_FALSE(mini_.empty());
    return *driver_;
  }

  json call_in(const std::string& handle, const std::string& name,
               const json& args = json::object()) {
    driver_->switch_to(handle);
    return driver_->invoke(name, args);
  }

  // The main window still shows its page, and the page's bridge answers.
  void expect_main_on_its_page() {
    driver_->switch_to(main_);
    EXPECT_EQ(driver_->execute("return location.href;"), "pelmitrax://localhost/index.html");
    EXPECT_TRUE(call_in(main_, "cmd_status")["ok"].is_object());
  }

  bool visible(const std::string& label) {
    return call_in(main_, "plugin:window|is_visible", {{"label", label}}).at("ok").get<bool>();
  }

  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    auto path = home_ / "data/logs/startup.log";
    if (!std::filesystem::exists(path)) return out;
    for (const auto& l : read_lines(path)) out.push_back(l.substr(l.find(' ') + 1));
    return out;
  }
  bool log_has(const std::string& t) const {
    auto v = log_texts();
    return std::find(v.begin(), v.end(), t) != v.end();
  }
  std::vector<std::string> setup_lines() const {
    auto v = log_texts();
    auto it = std::find(v.begin(), v.end(), "plugins.ready");
    return {it, v.end()};
  }

  // settings.json and the token in the Secret Service, as a connection code leaves them.
  void pair(int capture_interval_seconds = 10, int sync_interval_seconds = 15) {
    json settings = paired_settings(service_.base_url(), "0190d5a2-0000-7000-8000-000000000001");
    settings["capture_interval_seconds"] = capture_interval_seconds;
    settings["sync_interval_seconds"] = sync_interval_seconds;
    write_file(home_ / "config/desktop-agent/settings.json", settings.dump(2));
    ProcessResult r = store_agent_token(env(), "pmx_test_token");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  TempDir home_;
  // The Secret Service is there because the tray's start reads the token.
  PrivateBus bus_{true};
  // A display of the test's own, for a test that nothing else on the shared one may disturb;
  // declared before the driver so that it outlives the agent.
  std::optional<PrivateXServer> own_display_;
  std::unique_ptr<WebDriver> driver_;
  std::string main_, mini_;
  fake::FakeService service_;
};

TEST_F(ShellE2E, MinimisedStartLeavesBothWindowsHidden) {
  launch({"--minimised"});
  EXPECT_EQ(driver_->window_handles().size(), 2u);
  EXPECT_FALSE(visible("main"));
  EXPECT_FALSE(visible("mini-timer"));
  EXPECT_EQ(setup_lines(),
            (std::vector<std::string>{"plugins.ready", "setup.begin", "screenshot_notifier.ready",
                                      "window.skipped:--minimised", "tray.ready",
                                      "mini_timer.poll.spawn", "setup.done"}));
}

TEST_F(ShellE2E, NormalStartShowsMainCentredAtItsSizeAndKeepsTheMiniTimerHidden) {
  launch();
  EXPECT_TRUE(visible("main"));
  EXPECT_FALSE(visible("mini-timer"));
  EXPECT_TRUE(log_has("window.ready"));
  EXPECT_EQ(call_in(main_, "plugin:window|inner_size")["ok"],
            json({{"width", 380}, {"height", 600}}));
  // Xvfb's screen is 1920 x 1080 and has no window manager to move the window.
  EXPECT_EQ(call_in(main_, "plugin:window|outer_position")["ok"], json({{"x", 770}, {"y", 240}}));
  EXPECT_EQ(call_in(main_, "plugin:window|is_resizable")["ok"], true);
  EXPECT_EQ(call_in(mini_, "plugin:window|inner_size")["ok"],
            json({{"width", 360}, {"height", 110}}));
  EXPECT_EQ(call_in(mini_, "plugin:window|outer_position")["ok"], json({{"x", 100}, {"y", 100}}));
  EXPECT_EQ(call_in(mini_, "plugin:window|is_resizable")["ok"], false);
  EXPECT_EQ(call_in(mini_, "plugin:window|is_decorated")["ok"], false);
  EXPECT_EQ(call_in(mini_, "plugin:window|is_skip_taskbar")["ok"], true);

  // The size limits reach the window system as the windows' normal hints.
  call_in(main_, "plugin:window|show", {{"label", "mini-timer"}});
  // Several agents share the display: find this agent's windows by their process.
  auto hints = [&](const std::string& title) {
    std::string agent_pid;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(driver_->driver_pid()) + "/task")) {
      std::ifstream children(e.path() / "children");
      if (children >> agent_pid) break;
    }
    std::string ids = run_process({"/usr/bin/xdotool", "search", "--all", "--pid", agent_pid,
                                   "--name", "^" + title + "$"})
                          .out;
    std::string id = ids.substr(0, ids.find('\n'));
    return run_process({"/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS"}).out;
  };
  // Under load the window system may see a window a moment after GTK made it.
  auto hints_have = [&](const std::string& title, const std::string& text) {
    return wait_until([&] { return hints(title).find(text) != std::string::npos; }, 5s);
  };
  EXPECT_TRUE(hints_have("Pelmitrax", "minimum size: 320 by 480")) << hints("Pelmitrax");
  EXPECT_TRUE(hints_have("Pelmitrax Timer", "minimum size: 360 by 110"))
      << hints("Pelmitrax Timer");
  EXPECT_TRUE(hints_have("Pelmitrax Timer", "maximum size: 360 by 110"))
      << hints("Pelmitrax Timer");
}

TEST_F(ShellE2E, PolicyBlocksInlineScriptsOnTheMainPageAndAdmitsTheMiniTimersOwn) {
  launch({"--minimised"});
  driver_->switch_to(main_);
  json r = driver_->execute_async(R"JS(
    var done = arguments[0];
    var violations = [];
    document.addEventListener('securitypolicyviolation', function (e) { violations.push(e.violatedDirective); });
    var s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    fetch('http://127.0.0.1:9/').then(function () { return 'reached'; }, function () { return 'blocked'; })
      .then(function (net) {
        setTimeout(function () { done({ ran: window.__inlineRan === true, net: net, violations: violations }); }, 100);
      });
  )JS");
  EXPECT_FALSE(r["ran"].get<bool>());
  EXPECT_EQ(r["net"], "blocked");
  std::set<std::string> violated(r["violations"].begin(), r["violations"].end());
  EXPECT_TRUE(violated.count("script-src") || violated.count("script-src-elem")) << r.dump();
  EXPECT_TRUE(violated.count("connect-src")) << r.dump();

  // The mini-timer's inline script runs: its first read has answered into the error line
  // or cleared it, and its redraw tick keeps the clock text in place.
  driver_->switch_to(mini_);
  ASSERT_TRUE(wait_until(
      [&] {
        return driver_
            ->execute(
                "return document.getElementById('err').textContent.length > 0 || "
                "document.getElementById('err').classList.contains('hidden') === false;")
            .get<bool>();
      },
      5s));
  EXPECT_EQ(driver_->execute("return document.getElementById('time').textContent;"), "00:00:00");
  // Its style element, admitted by its nonce, is in force.
  EXPECT_EQ(driver_->execute(
                "return getComputedStyle(document.getElementById('btn-action')).borderRadius;"),
            "50%");
}

TEST_F(ShellE2E, EveryLoadOfThePagesCarriesItsDigestsAndFreshNonces) {
  launch({"--minimised"});
  driver_->switch_to(mini_);
  json r = driver_->execute_async(R"JS(
    var done = arguments[0];
    function load(path) {
      return fetch(path).then(function (res) {
        return res.text().then(function (body) {
          return { csp: res.headers.get('content-security-policy'), type: res.headers.get('content-type'), body: body };
        });
      });
    }
    Promise.all([load('/mini-timer.html'), load('/mini-timer.html'), load('/index.html'),
                 load('/assets/main-DEMLqOGZ.js'), load('/no/such/page')])
      .then(done, function (e) { done({ error: String(e) }); });
  )JS");
  ASSERT_TRUE(r.is_array()) << r.dump();
  std::regex nonce_attr("nonce=\"([0-9]+)\"");
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    std::string body = r[i]["body"], csp = r[i]["csp"];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, nonce_attr)) << body.substr(0, 400);
    nonces.push_back(m[1]);
    EXPECT_NE(csp.find("'nonce-" + m[1].str() + "'"), std::string::npos) << csp;
    EXPECT_EQ(digests_in(csp), 2) << csp;
    EXPECT_EQ(r[i]["type"], "text/html");
  }
  EXPECT_NE(nonces[0], nonces[1]);
  std::string index_csp = r[2]["csp"];
  EXPECT_EQ(digests_in(index_csp), 1) << index_csp;
  EXPECT_EQ(index_csp.find("'nonce-"), std::string::npos);
  EXPECT_EQ(r[3]["type"], "text/javascript");
  EXPECT_TRUE(r[3]["csp"].is_null());
  EXPECT_NE(r[4]["body"].get<std::string>().find("id=\"app\""), std::string::npos);
}

TEST_F(ShellE2E, ShellCommandsFollowEachWindowsGrants) {
  launch({"--minimised"});
  EXPECT_EQ(call_in(mini_, "plugin:notification|notify", {{"title", "t"}, {"body", "b"}})["error"],
            "plugin:notification|notify not allowed on window mini-timer");
  EXPECT_EQ(call_in(main_, "plugin:window|start_dragging")["error"],
            "plugin:window|start_dragging not allowed on window main");
  EXPECT_EQ(call_in(mini_, "plugin:autostart|enable")["error"],
            "plugin:autostart|enable not allowed on window mini-timer");
  EXPECT_TRUE(call_in(main_, "plugin:event|listen", {{"event", "x"}})["ok"].is_number());
  EXPECT_TRUE(call_in(mini_, "plugin:event|listen", {{"event", "x"}})["ok"].is_number());
  EXPECT_EQ(call_in(main_, "plugin:app|version")["ok"], "0.1.0");
  // The mini-timer's drag handle may start a move, shown or not.
  EXPECT_EQ(call_in(mini_, "plugin:window|start_dragging"), json({{"ok", nullptr}}));
  call_in(mini_, "plugin:window|show");
  EXPECT_EQ(call_in(mini_, "plugin:window|start_dragging"), json({{"ok", nullptr}}));
}

TEST_F(ShellE2E, ObjectAnswersReachThePageWithTheirKeysInOrder) {
  launch({"--minimised"});
  driver_->switch_to(main_);
  auto keys_of = [&](const char* name) {
    return driver_->execute_async(
        std::string("var done = arguments[0];"
                    "window.__PELMITRAX__.invoke('") +
        name +
        "', {}).then(function (v) { done(Object.keys(v).join(',')); }, function (e) { "
        "done('error: ' + e); });");
  };
  EXPECT_EQ(keys_of("cmd_status"),
            "running,started_at,current_app,current_window,idle_seconds,is_idle,pending_count,"
            "last_sync_at,last_sync_uploaded,last_sync_failed,last_error,sync_state,unsaved_count");
  EXPECT_EQ(
      keys_of("cmd_get_settings"),
      "api_base_url,workspace_id,default_project_id,default_task_id,default_description,"
      "default_billable,idle_threshold_seconds,capture_interval_seconds,sync_interval_seconds,"
      "autostart,screenshot_enabled,screenshot_interval_seconds,screenshot_jpeg_quality,"
      "screenshot_all_monitors,screenshot_only_when_timer_running,language");
}

TEST_F(ShellE2E, BadBridgeCallsAreRefusedWithTheirTexts) {
  launch({"--minimised"});
  driver_->switch_to(main_);
  // The shell's reply text, which arrives on the reply's message channel (a rejection).
  auto raw = [&](const json& message) {
    return driver_->execute_async(
        "var done = arguments[1];"
        "window.webkit.messageHandlers.pelmitrax.postMessage(arguments[0]).then(function (v) "
        "{ done({ resolved: v === undefined ? null : v }); }, function (e) "
        "{ try { done(JSON.parse(e.message)); } catch (x) { done({ thrown: String(e) }); } });",
        json::array({message}));
  };
  EXPECT_EQ(raw({{"name", "cmd_status"}, {"args", json::object()}}),
            json({{"ok", false}, {"error", "invalid invoke key"}}));
  EXPECT_EQ(raw({{"key", "guess"}, {"name", "cmd_status"}}),
            json({{"ok", false}, {"error", "invalid invoke key"}}));
  EXPECT_EQ(call_in(main_, "cmd_Status")["error"], "Command cmd_Status not found");
  EXPECT_EQ(call_in(main_, "cmd_status ")["error"], "Command cmd_status  not found");
  // Error texts travel to the page through the same writer as successes, UTF-8 intact.
  EXPECT_EQ(call_in(main_, "cmd_état ✓")["error"], "Command cmd_état ✓ not found");
  // A shell command the window is granted but the shell does not serve.
  EXPECT_EQ(call_in(main_, "plugin:window|is_fullscreen")["error"],
            "Command plugin:window|is_fullscreen not found");
  driver_->switch_to(main_);
  json r = driver_->execute_async(
      "var done = arguments[0];"
      "window.__PELMITRAX__.invoke('cmd_list_tasks', ['p']).then(function (v) { done({ ok: v }); "
      "}, function (e) { done({ error: String(e) }); });");
  EXPECT_EQ(r["error"], "invalid args for command `cmd_list_tasks`: expected a JSON object");
  // Missing and mistyped arguments are refused before any handler runs: nothing reaches
  // the service.
  EXPECT_EQ(call_in(main_, "cmd_list_tasks")["error"],
            "invalid args `projectId` for command `cmd_list_tasks`: command cmd_list_tasks "
            "missing required key projectId");
  std::string mistyped = call_in(main_, "cmd_list_tasks", {{"projectId", 5}})["error"];
  EXPECT_EQ(mistyped.rfind("invalid args `projectId` for command `cmd_list_tasks`: ", 0), 0u)
      << mistyped;
  EXPECT_TRUE(service_.requests().empty());
  // The bridge object cannot be replaced by a page script.
  EXPECT_EQ(driver_->execute("try { window.__PELMITRAX__ = null; } catch (e) {} "
                             "return typeof window.__PELMITRAX__.invoke;"),
            "function");
}

// The desktop's default handler for web links, as GIO finds it through the throwaway XDG
// folders: a script that writes each link it is given into a file.
class LinkOpener {
 public:
  explicit LinkOpener(const TempDir& home) : file_(home / "opened-links.txt") {
    auto script = home / "fake-browser";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + file_.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    write_file(home / "data/applications/pelmitrax-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_file(home / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=pelmitrax-test-browser.desktop\n"
               "x-scheme-handler/https=pelmitrax-test-browser.desktop\n");
  }
  std::vector<std::string> opened() const {
    if (!std::filesystem::exists(file_)) return {};
    return read_lines(file_);
  }
  bool has_opened(const std::string& uri) const {
    auto v = opened();
    return std::find(v.begin(), v.end(), uri) != v.end();
  }

 private:
  std::filesystem::path file_;
};

TEST_F(ShellE2E, PageScriptsCannotTakeTheWindowAwayFromTheAppsPages) {
  launch({"--minimised"});
  const std::string away = service_.base_url() + "/away";
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"location.href", "location.href = arguments[0];"},
      {"location.replace", "location.replace(arguments[0]);"},
      {"form submission",
       "var f = document.createElement('form'); f.method = 'GET'; f.action = arguments[0];"
       "document.body.appendChild(f); f.submit();"},
      {"a local file", "location.href = 'file:///etc/hostname';"},
      {"window.open", "if (window.open(arguments[0])) throw new Error('a window opened');"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driver_->switch_to(main_);
    // The bridge call travels behind the load's own request to the shell, so its answer
    // comes once the load was decided.
    json r = driver_->execute_async(
        "var done = arguments[arguments.length - 1];" + c.script +
            "setTimeout(function () { window.__PELMITRAX__.invoke('cmd_status', {}).then("
            "function (s) { done(typeof s.running); }, function (e) { done('error: ' + e); }); });",
        json::array({away}));
    EXPECT_EQ(r, "boolean");
    expect_main_on_its_page();
    EXPECT_EQ(driver_->window_handles().size(), 2u);
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ShellE2E, ALinkTheUserClicksOpensInTheSystemBrowserNotInTheWindow) {
  LinkOpener opener(home_);
  launch();
  driver_->switch_to(main_);
  auto add_link = [&](const std::string& id, const std::string& href, bool new_window) {
    driver_->execute(
        "var a = document.createElement('a'); a.id = arguments[0]; a.href = arguments[1];"
        "if (arguments[2]) a.target = '_blank'; a.textContent = 'Link ' + arguments[0];"
        "a.style.cssText = 'position:fixed;left:10px;top:' + (10 + 40 * document.links.length)"
        "  + 'px;z-index:99999;padding:8px;background:#fff;color:#000';"
        "document.body.appendChild(a);",
        json::array({id, href, new_window}));
  };
  auto user_click = [&](const std::string& id) {
    json el =
        driver_->command("POST", "/element", {{"using", "css selector"}, {"value", "#" + id}});
    driver_->command("POST", "/element/" + el.begin().value().get<std::string>() + "/click");
  };
  const std::string scripted = service_.base_url() + "/scripted";
  const std::string plain = service_.base_url() + "/docs";
  const std::string blank = service_.base_url() + "/blank";
  add_link("scripted", scripted, false);
  add_link("plain", plain, false);
  add_link("blank", blank, true);

  // A script's own click is no user's: it opens nothing, here or outside.
  driver_->execute("document.getElementById('scripted').click();");
  user_click("plain");
  ASSERT_TRUE(wait_until([&] { return opener.has_opened(plain); }))
      << ::testing::PrintToString(opener.opened());
  expect_main_on_its_page();
  user_click("blank");
  ASSERT_TRUE(wait_until([&] { return opener.has_opened(blank); }));
  expect_main_on_its_page();
  EXPECT_EQ(driver_->window_handles().size(), 2u);
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{plain, blank}));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ShellE2E, EventsReachEveryPage) {
  launch({"--minimised"});
  for (const auto& h : {main_, mini_}) {
    driver_->switch_to(h);
    driver_->execute_async(
        "var done = arguments[0]; window.__got = [];"
        "window.__PELMITRAX__.event.listen('tracker-status-changed', function (e) { "
        "window.__got.push(e.payload); }).then(done);");
  }
  call_in(main_, "plugin:event|emit", {{"event", "tracker-status-changed"}, {"payload", nullptr}});
  for (const auto& h : {main_, mini_}) {
    driver_->switch_to(h);
    ASSERT_TRUE(
        wait_until([&] { return driver_->execute("return window.__got.length;") == 1; }, 5s));
    EXPECT_EQ(driver_->execute("return window.__got[0];"), nullptr);
  }
  // After unlisten the page hears nothing more.
  driver_->switch_to(mini_);
  driver_->execute_async(
      "var done = arguments[0];"
      "window.__PELMITRAX__.event.listen('other', function () {}).then(function (id) {"
      "  return window.__PELMITRAX__.event.unlisten(id); }).then(function () { done(true); });");
}

TEST_F(ShellE2E, ClosingAWindowHidesItWithItsPageIntact) {
  launch();
  driver_->switch_to(main_);
  driver_->execute("window.__marker = 42;");
  EXPECT_EQ(call_in(main_, "plugin:window|close")["ok"], nullptr);
  EXPECT_FALSE(visible("main"));
  EXPECT_EQ(driver_->window_handles().size(), 2u);
  call_in(mini_, "plugin:window|show", {{"label", "main"}});
  EXPECT_TRUE(visible("main"));
  driver_->switch_to(main_);
  EXPECT_EQ(driver_->execute("return window.__marker;"), 42);
}

// A call held up by a Secret Service that stopped answering is answered once it resumes, and
// the agent lives on. It is held past WebKit's ten-second idle period for the context page
// messages arrive in, so that the answer comes after WebKit may have let go of that context.
TEST_F(ShellE2E, ACallHeldByAStalledSecretServiceIsAnsweredWhenItResumes) {
  launch({"--minimised"});
  // A Secret Service that has stopped answering holds the keyring read of cmd_has_token.
  const pid_t keyring = bus_.secret_service_pid();
  ASSERT_GT(keyring, 0);
  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
  driver_->switch_to(main_);
  driver_->execute(
      "window.__answer = null; window.__PELMITRAX__.invoke('cmd_has_token', {}).then("
      "function (v) { window.__answer = JSON.stringify(v); },"
      "function (e) { window.__answer = 'error: ' + e; });");
  // Past WebKit's idle period, which no event announces.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(driver_->execute("return window.__answer;"), nullptr);
  ASSERT_EQ(::kill(keyring, SIGCONT), 0);
  ASSERT_TRUE(
      wait_until([&] { return driver_->execute("return window.__answer;") != nullptr; }, 30s));
  EXPECT_EQ(driver_->execute("return window.__answer;"), "false");
  // And the agent still answers.
  EXPECT_TRUE(call_in(main_, "cmd_status")["ok"].is_object());
}

TEST_F(ShellE2E, ASecondLaunchShowsMainAndWithMinimisedHidesItAgain) {
  // On the shared display another test's agent may take the focus at any moment.
  own_display_.emplace();
  launch({"--minimised"});
  EXPECT_FALSE(visible("main"));
  ProcessResult second = run_process({AGENT_BINARY}, env(), 20s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(wait_until([&] { return visible("main"); }, 30s));
  // The focus arrives after the window is shown, once the X server has handled the request.
  EXPECT_TRUE(
      wait_until([&] { return call_in(main_, "plugin:window|is_focused")["ok"] == true; }, 30s));

  ProcessResult third = run_process({AGENT_BINARY, "--minimised"}, env(), 20s);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  ASSERT_TRUE(wait_until([&] { return !visible("main"); }, 30s));
  // The second launches wrote no set-up lines of their own.
  auto texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "setup.done"), 1);
}

TEST_F(ShellE2E, NotificationsGoToTheDesktopsServerFromMainOnly) {
  FakeNotificationServer server(bus_.address());
  launch({"--minimised"});
  EXPECT_EQ(
      call_in(main_, "plugin:notification|notify", {{"title", "Hello"}, {"body", "World"}})["ok"],
      nullptr);
  auto got = server.notifications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].summary, "Hello");
  EXPECT_EQ(got[0].body, "World");
  EXPECT_EQ(got[0].app_name, "Pelmitrax");
}

TEST_F(ShellE2E, UploadedScreenshotsRaiseTheScreenshotSavedNotification) {
  FakeNotificationServer server(bus_.address());
  pair(10, 10);
  // Two screenshots wait in the queue from an earlier run.
  auto data_dir = home_ / "data/desktop-agent";
  std::filesystem::create_directories(data_dir / "screenshots");
  {
    queue::Connection db = queue::open_local_buffer(data_dir);
    for (const char* id :
         {"0190d5a2-0000-7000-8000-00000000000a", "0190d5a2-0000-7000-8000-00000000000b"}) {
      auto file = data_dir / "screenshots" / (std::string(id) + ".jpg");
      write_file(file, "\xff\xd8\xff\xe0 not really a picture \xff\xd9");
      db.prepare(
            "INSERT INTO pending_screenshots (id, workspace_id, captured_at, monitor_index, "
            "monitor_name, width_px, height_px, file_format, file_path, file_size_bytes) "
            "VALUES (?1, ?2, strftime('%s','now'), 0, 'screen', 64, 48, 'jpeg', ?3, 30)")
          .bind(1, id)
          .bind(2, "0190d5a2-0000-7000-8000-000000000001")
          .bind(3, file.string())
          .run();
    }
  }
  launch({"--minimised"});
  EXPECT_EQ(call_in(main_, "cmd_start"), json({{"ok", nullptr}}));
  // The first upload tick comes one sync period (10 s) after the start.
  ASSERT_TRUE(wait_until([&] { return !server.notifications().empty(); }, 20s));
  auto got = server.notifications();
  EXPECT_EQ(got[0].summary, "Screenshot saved");
  EXPECT_EQ(got[0].body, "2 screenshots synced with Pelmitrax.");
  EXPECT_EQ(service_.requests_to("POST /screenshots/upload").size(), 2u);
  call_in(main_, "cmd_stop");
}

TEST_F(ShellE2E, LaunchAtLoginWritesTheAutostartEntry) {
  launch({"--minimised"});
  EXPECT_EQ(call_in(main_, "plugin:autostart|is_enabled")["ok"], false);
  EXPECT_EQ(call_in(main_, "plugin:autostart|enable")["ok"], nullptr);
  EXPECT_EQ(call_in(main_, "plugin:autostart|is_enabled")["ok"], true);
  std::string entry = read_file(home_ / "config/autostart/com.pelmitrax.desktop-agent.desktop");
  EXPECT_NE(entry.find("Exec=\"" + std::string(AGENT_BINARY) + "\" \"--minimised\"\n"),
            std::string::npos)
      << entry;
  EXPECT_EQ(call_in(main_, "plugin:autostart|disable")["ok"], nullptr);
  EXPECT_EQ(call_in(main_, "plugin:autostart|is_enabled")["ok"], false);
}

TEST_F(ShellE2E, TheSettingsAutostartTickBoxRegistersTheLoginEntry) {
  launch({"--minimised"});
  auto entry = home_ / "config/autostart/com.pelmitrax.desktop-agent.desktop";
  json settings = call_in(main_, "cmd_get_settings")["ok"];
  ASSERT_TRUE(settings.is_object());
  for (bool on : {true, false}) {
    settings["autostart"] = on;
    EXPECT_EQ(call_in(main_, "cmd_save_settings", {{"settings", settings}}),
              json({{"ok", nullptr}}));
    EXPECT_EQ(std::filesystem::exists(entry), on);
    EXPECT_EQ(call_in(main_, "plugin:autostart|is_enabled")["ok"], on);
  }
}

TEST_F(ShellE2E, WithoutASessionBusTheAgentStillSetsUpAndRuns) {
  EnvChanges e = env();
  e.insert_or_assign("DBUS_SESSION_BUS_ADDRESS", text("unix:path=" + (home_ / "no-bus").string()));
  Process agent({AGENT_BINARY}, e);
  ASSERT_TRUE(wait_until([&] { return log_has("setup.done"); }, 15s)) << agent.wait(1s).err;
  EXPECT_TRUE(log_has("tray.ready"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent.running());
}

// WebKit opens an inspector port for any process that has WEBKIT_INSPECTOR_SERVER; only a
// launch that asks for automation with both the argument and the variable keeps it.
TEST_F(ShellE2E, OnlyAnExplicitAutomationLaunchKeepsTheInspectorPort) {
  struct Case {
    std::vector<std::string> args;
    bool variable;
    bool port_open;
  } cases[] = {
      {{}, false, false},
      {{"--automation"}, false, false},
      {{}, true, false},
      {{"--automation"}, true, true},
  };
  for (const auto& c : cases) {
    TempDir home;
    PrivateBus bus;
    EnvChanges e = bus.env();
    e.insert_or_assign("HOME", text(home.path().string()));
    e.insert_or_assign("XDG_CONFIG_HOME", text((home / "config").string()));
    e.insert_or_assign("XDG_DATA_HOME", text((home / "data").string()));
    int port = free_loopback_port();
    e.insert_or_assign("WEBKIT_INSPECTOR_SERVER", text("127.0.0.1:" + std::to_string(port)));
    if (c.variable) e.insert_or_assign("PELMITRAX_TEST_AUTOMATION", text("1"));
    std::vector<std::string> argv = {AGENT_BINARY, "--minimised"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process agent(argv, e);
    auto log = home / "data/logs/startup.log";
    ASSERT_TRUE(wait_until(
        [&] {
          return std::filesystem::exists(log) &&
                 read_file(log).find("setup.done") != std::string::npos;
        },
        15s));
    // Whether the agent itself listens there; another test's socket on the same port
    // does not count.
    auto listening = [&] { return process_listens_on(agent.pid(), port); };
    if (c.port_open) {
      EXPECT_TRUE(wait_until(listening, 10s)) << c.args.size();
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(listening()) << c.args.size() << " " << c.variable;
    }
  }
}

// The tray through a StatusNotifierWatcher on the test bus, clicked through dbusmenu.
class TrayE2E : public ShellE2E {
 protected:
  struct Menu {
    std::string bus_name, path;
    std::map<std::string, int> ids;  // label -> id
  };
  Menu tray_menu(FakeTrayHost& host) {
    Menu m;
    EXPECT_TRUE(wait_until([&] { return !host.items().empty(); }, 10s))
        << "startup log: " << ::testing::PrintToString(log_texts());
    if (host.items().empty()) return m;
    auto item = host.items().front();
    m.bus_name = item.bus_name;
    m.path = tray_menu_path(bus_.address(), item);
    for (const auto& e : dbusmenu_entries(bus_.address(), m.bus_name, m.path))
      m.ids[e.label] = e.id;
    return m;
  }
  void click(const Menu& m, const std::string& label) {
    dbusmenu_click(bus_.address(), m.bus_name, m.path, m.ids.at(label));
  }
};

TEST_F(TrayE2E, RegistersWithTheFiveItemsAndShowsMainAndTheMiniTimer) {
  FakeTrayHost host(bus_.address());
  launch({"--minimised"});
  Menu m = tray_menu(host);
  std::vector<std::string> labels;
  for (const auto& e : dbusmenu_entries(bus_.address(), m.bus_name, m.path))
    labels.push_back(e.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Open Pelmitrax", "Afficher mini-timer flottant",
                                      "Start tracking", "Stop tracking", "Quit Pelmitrax"}));
  click(m, "Open Pelmitrax");
  EXPECT_TRUE(wait_until([&] { return visible("main"); }, 5s));
  click(m, "Afficher mini-timer flottant");
  EXPECT_TRUE(wait_until([&] { return visible("mini-timer"); }, 5s));
}

TEST_F(TrayE2E, StartAndStopTellThePages) {
  FakeTrayHost host(bus_.address());
  launch({"--minimised"});
  Menu m = tray_menu(host);
  driver_->switch_to(main_);
  driver_->execute_async(
      "var done = arguments[0]; window.__events = 0;"
      "window.__PELMITRAX__.event.listen('tracker-status-changed', function () { "
      "window.__events++; }).then(done);");
  // Without pairing the start itself fails; the pages are told all the same.
  click(m, "Start tracking");
  EXPECT_TRUE(wait_until([&] { return driver_->execute("return window.__events;") == 1; }, 5s));
  click(m, "Stop tracking");
  EXPECT_TRUE(wait_until([&] { return driver_->execute("return window.__events;") == 2; }, 5s));
}

TEST_F(TrayE2E, QuitEndsTheProcessWithCodeZero) {
  FakeTrayHost host(bus_.address());
  Process agent({AGENT_BINARY, "--minimised"}, env());
  Menu m = tray_menu(host);
  ASSERT_FALSE(m.ids.empty());
  click(m, "Quit Pelmitrax");
  ProcessResult r = agent.wait(15s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Tray quit and an ending session (SIGTERM from a session manager at logout) both stop the run:
// the open bucket becomes its last segment, the final flush sends it, the exit code is 0.
TEST_F(TrayE2E, QuitOrAnEndingSessionDuringARunFlushesTheLastSegmentAndExitsWithCodeZero) {
  struct Case {
    const char* how;
    std::function<void(Process&, const Menu&)> stop;
  } cases[] = {
      {"tray quit", [&](Process&, const Menu& m) { click(m, "Quit Pelmitrax"); }},
      {"SIGTERM", [](Process& agent, const Menu&) { agent.kill(SIGTERM); }},
  };
  pair(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    service_.clear_requests();
    FakeTrayHost host(bus_.address());
    Process agent({AGENT_BINARY, "--minimised"}, env());
    Menu m = tray_menu(host);
    ASSERT_FALSE(m.ids.empty());
    click(m, "Start tracking");
    // Sampling every 2 s: after about 9 s the open bucket is long enough to become a segment.
    std::this_thread::sleep_for(9s);
    EXPECT_TRUE(service_.requests_to("POST /time-entries").empty());
    c.stop(agent, m);
    ProcessResult r = agent.wait(20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto posted = service_.requests_to("POST /time-entries");
    ASSERT_EQ(posted.size(), 1u) << r.err;
    EXPECT_EQ(posted[0].header("x-workspace-id"), "0190d5a2-0000-7000-8000-000000000001");
  }
}

// Without XDG_RUNTIME_DIR the icon's folder is made in ~/.cache, one per process: the
// folders dead agents left are cleared at start, a running process's stays, and the
// agent's own goes at quit.
TEST_F(TrayE2E, TheIconFolderGoesAtQuitAndDeadAgentsFoldersAtStart) {
  auto cache = home_ / ".cache";
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  auto left_by_dead = cache / ("pelmitrax-tray-" + std::to_string(dead));
  auto of_running = cache / ("pelmitrax-tray-" + std::to_string(getpid()));
  for (const auto& dir : {left_by_dead, of_running}) write_file(dir / "main-tray-icon.png", "png");

  EnvChanges e = env();
  e.insert_or_assign("XDG_RUNTIME_DIR", std::nullopt);
  e.insert_or_assign("XDG_CACHE_HOME", std::nullopt);
  FakeTrayHost host(bus_.address());
  Process agent({AGENT_BINARY, "--minimised"}, e);
  Menu m = tray_menu(host);
  ASSERT_FALSE(m.ids.empty());
  auto own = cache / ("pelmitrax-tray-" + std::to_string(agent.pid()));
  EXPECT_TRUE(std::filesystem::exists(own / "main-tray-icon.png"));
  EXPECT_FALSE(std::filesystem::exists(left_by_dead));
  EXPECT_TRUE(std::filesystem::exists(of_running / "main-tray-icon.png"));

  click(m, "Quit Pelmitrax");
  ProcessResult r = agent.wait(15s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(of_running));
}

TEST_F(TrayE2E, WithoutATrayHostOrNotificationServerTheAgentStillRuns) {
  launch({"--minimised"});
  EXPECT_TRUE(log_has("tray.ready"));
  // Notifications fail with a text and nothing else happens.
  json r = call_in(main_, "plugin:notification|notify", {{"title", "t"}, {"body", "b"}});
  EXPECT_TRUE(r.contains("error") || r.contains("ok")) << r.dump();
  EXPECT_FALSE(visible("main"));
  EXPECT_EQ(call_in(main_, "plugin:app|name")["ok"], "Pelmitrax");
}

// The mini-timer window follows the service's timer through the shell's poll.
class MiniTimerE2E : public ShellE2E {
 protected:
  void timer_running(bool running, std::chrono::seconds ago = 2h + 3min + 4s,
                     const std::string& entry_id = "entry-1",
                     const std::string& description = "Rapport mensuel") {
    if (running) {
      auto started = std::chrono::system_clock::now() - ago;
      std::time_t t = std::chrono::system_clock::to_time_t(started);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      service_.set_reply("GET /timer/", fake::Reply::json(200, {{"id", entry_id},
                                                                {"startTime", buf},
                                                                {"description", description}}));
    } else {
      service_.set_reply("GET /timer/", fake::Reply::json(200, nullptr));
    }
  }
  // Keeps a picture of the window for a person to look at, when asked for.
  void keep_screenshot(const std::string& name) {
    const char* dir = std::getenv("PELMITRAX_SCREENSHOT_DIR");
    if (!dir) return;
    driver_->switch_to(mini_);
    write_file(std::filesystem::path(dir) / name, driver_->screenshot_png());
  }
  // Runs a script in the mini-timer page.
  json page(const std::string& script) {
    driver_->switch_to(mini_);
    return driver_->execute(script);
  }
  std::string page_text(const std::string& id) {
    return page("return document.getElementById('" + id + "').textContent;").get<std::string>();
  }
};

TEST_F(MiniTimerE2E, ShowsWhenTheServicesTimerStartsAndHidesWhenItStops) {
  pair();
  timer_running(true);
  launch({"--minimised"});
  ASSERT_TRUE(wait_until([&] { return visible("mini-timer"); }, 12s));
  EXPECT_GE(service_.requests_to("GET /timer/").size(), 1u);
  auto seen = service_.requests_to("GET /timer/").front();
  EXPECT_EQ(seen.header("x-workspace-id"), "0190d5a2-0000-7000-8000-000000000001");
  std::this_thread::sleep_for(1500ms);  // let the page draw its next tick
  keep_screenshot("mini-timer-running.png");

  timer_running(false);
  ASSERT_TRUE(wait_until([&] { return !visible("mini-timer"); }, 12s));
  call_in(main_, "plugin:window|show", {{"label", "mini-timer"}});
  std::this_thread::sleep_for(1500ms);
  keep_screenshot("mini-timer-stopped.png");
  EXPECT_FALSE(visible("main"));
}

TEST_F(MiniTimerE2E, PageStartsWithTheTrimmedDescriptionAndStopsTheRunningTimer) {
  pair();
  timer_running(false);
  launch({"--minimised"});
  ASSERT_TRUE(wait_until([&] { return !service_.requests_to("GET /timer/").empty(); }, 5s));
  EXPECT_EQ(page_text("btn-action"), "\u25b6");
  EXPECT_EQ(page("return document.getElementById('desc-input').placeholder;"),
            "Sur quoi travaillez-vous ?");

  // Typed while no timer runs: nothing is sent, the indicator clears, the text waits.
  page(
      "var f = document.getElementById('desc-input'); f.value = '  Rapport  ';"
      "f.dispatchEvent(new Event('input'));");
  EXPECT_EQ(page_text("save-status"), "\u2026");
  ASSERT_TRUE(wait_until([&] { return page_text("save-status").empty(); }, 3s));
  EXPECT_TRUE(service_.requests_to("PATCH /time-entries/{}").empty());

  // The service's timer changes with the request itself: a poll of the page between a change
  // made beforehand and the click would turn the button, and the click would send the other
  // request.
  service_.set_handler("POST /timer/start", [&](const fake::RecordedRequest&) {
    timer_running(true, 100h + 5s);
    std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 100h - 5s);
    char started[32];
    std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return fake::Reply::json(
        201, {{"id", "entry-1"}, {"startTime", started}, {"description", "Rapport"}});
  });
  service_.set_handler("POST /timer/stop", [&](const fake::RecordedRequest&) {
    timer_running(false);
    return fake::Reply::json(200, json::object());
  });
  page("document.getElementById('btn-action').click();");
  ASSERT_TRUE(service_.wait_for_requests(1, "POST /timer/start", 20s));
  EXPECT_EQ(service_.requests_to("POST /timer/start")[0].json()["description"], "Rapport");
  ASSERT_TRUE(wait_until([&] { return page_text("time").rfind("100:00:0", 0) == 0; }, 5s))
      << page_text("time");
  EXPECT_EQ(page_text("btn-action"), "\u25a0");
  EXPECT_EQ(page("return document.getElementById('btn-action').title;"), "Arr\u00eater le timer");

  page("document.getElementById('btn-action').click();");
  ASSERT_TRUE(service_.wait_for_requests(1, "POST /timer/stop", 20s));
  ASSERT_TRUE(wait_until([&] { return page_text("time") == "00:00:00"; }, 5s));
  EXPECT_EQ(page("return document.getElementById('pulse').classList.contains('hidden');"), true);
}

TEST_F(MiniTimerE2E, PageSavesTheDescriptionAfterTypingAndShowsErrorsCut) {
  pair();
  timer_running(true);
  launch({"--minimised"});
  ASSERT_TRUE(wait_until([&] { return page_text("time") != "00:00:00"; }, 5s));
  EXPECT_EQ(page("return document.getElementById('desc-input').value;"), "Rapport mensuel");

  page(
      "var f = document.getElementById('desc-input'); f.value = 'Rapport annuel ';"
      "f.dispatchEvent(new Event('input'));");
  ASSERT_TRUE(service_.wait_for_requests(1, "PATCH /time-entries/{}", 5s));
  auto patch = service_.requests_to("PATCH /time-entries/{}")[0];
  EXPECT_EQ(patch.path, "/api/time-entries/entry-1");
  EXPECT_EQ(patch.json()["description"], "Rapport annuel ");
  ASSERT_TRUE(wait_until([&] { return page_text("save-status") == "\u2713 enregistr\u00e9"; }, 3s));

  // A refused save shows the indicator and the first 70 characters of the error.
  service_.set_reply("PATCH /time-entries/{}", fake::Reply::json(500, json::object()));
  // A description of its own, so the wait ends only once the page holds the new entry (a poll
  // of the old one may reset the field too).
  timer_running(true, 2h + 3min + 4s, std::string(90, 'e'), "Rapport trimestriel");
  ASSERT_TRUE(wait_until(
      [&] {
        return page("return document.getElementById('desc-input').value;") == "Rapport trimestriel";
      },
      15s));
  page(
      "var f = document.getElementById('desc-input'); f.value = 'x';"
      "f.dispatchEvent(new Event('input'));");
  ASSERT_TRUE(wait_until([&] { return page_text("save-status") == "erreur"; }, 5s));
  std::string err = page_text("err");
  EXPECT_EQ(err.size(), 70u) << err;
  EXPECT_EQ(page("return document.getElementById('desc-input').value;"), "x");
}

TEST_F(MiniTimerE2E, CommandsAndTheCloseButtonShowAndHideTheWindow) {
  pair();
  timer_running(false);
  launch({"--minimised"});
  EXPECT_EQ(call_in(main_, "cmd_show_mini_timer"), json({{"ok", nullptr}}));
  ASSERT_TRUE(visible("mini-timer"));
  EXPECT_EQ(call_in(main_, "cmd_hide_mini_timer"), json({{"ok", nullptr}}));
  ASSERT_FALSE(visible("mini-timer"));
  EXPECT_EQ(call_in(mini_, "cmd_show_mini_timer"), json({{"ok", nullptr}}));
  ASSERT_TRUE(visible("mini-timer"));
  page("document.getElementById('btn-close').click();");
  EXPECT_TRUE(wait_until([&] { return !visible("mini-timer"); }, 5s));
}

TEST_F(MiniTimerE2E, UnpairedPageShowsTheCredentialErrorInTheStartLook) {
  launch({"--minimised"});
  ASSERT_TRUE(wait_until([&] { return !page_text("err").empty(); }, 5s));
  EXPECT_EQ(page_text("err"), "agent not paired (no bearer in keyring)");
  EXPECT_EQ(page_text("btn-action"), "\u25b6");
}

}  // namespace
}  // namespace agent::test
