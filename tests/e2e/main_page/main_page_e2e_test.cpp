#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_service/fake_service.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace agent::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kWorkspace = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

class MainPage : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.set_reply("GET /projects",
                       fake::Reply::json(200, json::array({
                                                  {{"id", "p-1"}, {"name", "Website"}},
                                                  {{"id", "p-2"}, {"name", "Mobile"}},
                                              })));
    service_.set_reply("GET /projects/{}/tasks",
                       fake::Reply::json(200, json::array({{{"id", "t-1"}, {"name", "Design"}}})));
  }

  // Starts the agent on a private bus, with or without a Secret Service on it.
  void launch(bool with_secret_service) {
    bus_ = std::make_unique<PrivateBus>(with_secret_service);
    env_ = bus_->env();
    env_["HOME"] = home_.path().string();
    env_["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env_["XDG_DATA_HOME"] = (home_ / "data").string();
    env_["PELMITRAX_TEST_AUTOMATION"] = std::string("1");
    driver_ = std::make_unique<WebDriver>(env_);
    driver_->start_session(AGENT_BINARY, {"--automation"});
    std::string main;
    ASSERT_TRUE(
        wait_until([&] { return !(main = driver_->window_with_title("Pelmitrax")).empty(); }, 20s));
    driver_->switch_to(main);
  }

  void TearDown() override {
    if (driver_) driver_->end_session();
  }

  json js(const std::string& body, const json& args = json::array()) {
    return driver_->execute(std::string(kPageHelpers) + body, args);
  }

  // Waits until the expression is true in the page; reports the page text when it never is.
  void expect_soon(const std::string& expression, std::chrono::milliseconds timeout = 10s) {
    bool ok = wait_until(
        [&] {
          try {
            return js("return Boolean(" + expression + ");").get<bool>();
          } catch (const std::exception&) {
            return false;
          }
        },
        timeout);
    EXPECT_TRUE(ok) << expression << "\npage: " << js("return document.body.innerText;").dump();
  }

  void click_text(const std::string& selector, const std::string& label) {
    ASSERT_TRUE(js("var el = byText(arguments[0], arguments[1]); if (!el) return false; "
                   "el.click(); return true;",
                   json::array({selector, label}))
                    .get<bool>())
        << selector << " " << label;
  }

  void screenshot(const std::string& name) {
    // Two animation frames, so the picture shows the page as it is now rather than the
    // last frame painted before the change.
    driver_->execute_async(
        "var done = arguments[arguments.length - 1];"
        "requestAnimationFrame(function () { requestAnimationFrame(function () { done(null); }); "
        "});");
    std::filesystem::create_directories(MAIN_PAGE_SCREENSHOT_DIR);
    std::ofstream(std::filesystem::path(MAIN_PAGE_SCREENSHOT_DIR) / (name + ".png"),
                  std::ios::binary)
        << driver_->screenshot_png();
  }

  json invoke_ok(const std::string& name) {
    json answer = driver_->invoke(name);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.value("ok", json());
  }

  fake::FakeService service_;
  TempDir home_;
  std::unique_ptr<PrivateBus> bus_;
  EnvChanges env_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(MainPage, PairsChoosesStartsStopsAndSwitchesLanguage) {
  launch(true);
  // Unpaired: the setup checklist and the tracker card, in French by default. The status is
  // read first, so the page has finished its first reads once it shows a status line.
  invoke_ok("cmd_status");
  expect_soon("textOf('.setup h2') === 'Terminer la connexion de cet agent'");
  expect_soon(
      "textOf('[data-testid=status-line]') === 'Arrêté' && "
      "!document.querySelector('.unreachable')");
  screenshot("tracker-unpaired-fr");

  // Pair with a connection code pasted into the settings view.
  click_text(".tab", "Paramètres");
  json code = {{"apiBaseUrl", service_.base_url()},
               {"workspaceId", kWorkspace},
               {"token", "pmxagent:e2e-secret"}};
  js("setValue(document.querySelector('textarea[name=connectionCode]'), arguments[0]);",
     json::array({code.dump(2)}));
  js("document.querySelector('[data-action=import]').click();");
  expect_soon("textOf('.toast') === \"Connexion de l'agent importée\"");
  expect_soon("document.querySelector('[name=workspaceId]').value === '" + std::string(kWorkspace) +
              "'");
  EXPECT_EQ(invoke_ok("cmd_has_token"), json(true));
  screenshot("settings-fr");

  // Paired: the projects load; choose a project and its task.
  click_text(".tab", "Suivi");
  expect_soon("!document.querySelector('.setup')");
  expect_soon("document.querySelectorAll('select[name=project] option').length === 3");
  js("setValue(document.querySelector('select[name=project]'), 'p-1');");
  expect_soon("document.querySelectorAll('select[name=task] option').length === 2");
  js("setValue(document.querySelector('select[name=task]'), 't-1');");
  ASSERT_TRUE(wait_until(
      [&] { return invoke_ok("cmd_get_settings").value("default_task_id", json()) == "t-1"; }));
  EXPECT_EQ(invoke_ok("cmd_get_settings")["default_project_id"], "p-1");

  // Typing a description and pressing Enter commits it, as a user does it.
  json field = driver_->command("POST", "/element",
                                {{"using", "css selector"}, {"value", "input[name=description]"}});
  std::string field_id = field.begin().value().get<std::string>();
  driver_->command("POST", "/element/" + field_id + "/value", {{"text", "Sprint review\uE007"}});
  EXPECT_TRUE(wait_until([&] {
    return invoke_ok("cmd_get_settings").value("default_description", json()) == "Sprint review";
  }));
  screenshot("tracker-paired-stopped-fr");

  // Start: the status turns to tracking with the chosen assignment.
  click_text("button", "Démarrer le suivi");
  expect_soon("textOf('[data-testid=status-line]') === 'En cours'", 15s);
  expect_soon("textOf('[data-testid=assignment-line]') === 'Website · Design'");
  expect_soon("/^\\d{2}:\\d{2}:\\d{2}$/.test(textOf('[data-testid=elapsed]'))");
  screenshot("tracker-running-fr");

  // Stop: the status returns to stopped and today's total is read again.
  service_.set_reply(
      "GET /time-entries",
      fake::Reply::json(200, {{"items", json::array({{{"durationSeconds", 5400}}})}}));
  click_text("button", "Arrêter le suivi");
  expect_soon("textOf('[data-testid=status-line]') === 'Arrêté'", 15s);
  expect_soon("textOf('[data-testid=today-total]') === '01:30'");
  expect_soon("textOf('.toast') === 'Suivi arrêté'");

  // English: every text of both views changes at once, and the choice is stored.
  click_text(".tab", "Paramètres");
  js("document.querySelector('[data-lang=en]').click();");
  expect_soon("textOf('.settings h2') === 'Settings'");
  expect_soon("textOf('.tab.active') === 'Settings'");
  screenshot("settings-en");
  click_text(".tab", "Tracker");
  expect_soon("textOf('[data-testid=status-line]') === 'Stopped'");
  expect_soon("!!byText('button', 'Start tracking')");
  EXPECT_TRUE(wait_until([&] { return invoke_ok("cmd_get_settings")["language"] == "en"; }));
  screenshot("tracker-paired-stopped-en");
}

TEST_F(MainPage, AnOversizedDescriptionNeverMakesTheSettingsUnreadable) {
  launch(true);
  json code = {{"apiBaseUrl", service_.base_url()},
               {"workspaceId", kWorkspace},
               {"token", "pmxagent:e2e-secret"}};
  ASSERT_EQ(driver_->invoke("cmd_import_connection_code", {{"code", code.dump()}}),
            json({{"ok", nullptr}}));
  driver_->command("POST", "/refresh");
  expect_soon("document.querySelectorAll('select[name=project] option').length === 3");
  const std::string field = "document.querySelector('input[name=description]')";

  // A paste of 400,000 CJK characters (1.2 MB) into the field keeps its first 2,000.
  js("var el = " + field +
     "; el.focus(); el.select();"
     "document.execCommand('insertText', false, '\u6F22'.repeat(400000));"
     "el.dispatchEvent(new Event('change', { bubbles: true }));");
  EXPECT_EQ(js("return " + field + ".value.length;"), 2000);
  EXPECT_TRUE(wait_until([&] {
    json d = invoke_ok("cmd_get_settings")["default_description"];
    return d.is_string() && d.get<std::string>() == [] {
      std::string s;
      for (int i = 0; i < 2000; ++i) s += "\u6F22";
      return s;
    }();
  }));

  // A longer text put into the field by a script is refused, and the page says why.
  const std::string refusal = "the description is too long: 400000 characters, at most 2000";
  js("setValue(" + field + ", '\u6F22'.repeat(400000));");
  expect_soon("textOf('.toast.err') === '" + refusal + "'");
  // So is one sent straight to the bridge.
  json answer = driver_->execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.__PELMITRAX__.invoke('cmd_set_assignment', { description: 'x'.repeat(1100000) })"
      ".then(function () { done('saved'); }, function (e) { done(String(e)); });");
  EXPECT_EQ(answer, "the description is too long: 1100000 characters, at most 2000");

  // Every read goes on working: the file holds the last accepted save, the page comes back
  // paired rather than unreachable, and tracking starts.
  const auto file = home_ / "config" / "desktop-agent" / "settings.json";
  EXPECT_LT(std::filesystem::file_size(file), 64u * 1024);
  EXPECT_EQ(invoke_ok("cmd_get_settings")["workspace_id"], kWorkspace);
  EXPECT_EQ(driver_->invoke("cmd_set_language", {{"language", "fr"}}), json({{"ok", nullptr}}));
  driver_->command("POST", "/refresh");
  expect_soon("textOf('[data-testid=status-line]') === 'Arrêté'");
  EXPECT_EQ(js("return document.querySelector('.unreachable');"), nullptr);
  click_text("button", "Démarrer le suivi");
  expect_soon("textOf('[data-testid=status-line]') === 'En cours'", 15s);
  EXPECT_EQ(invoke_ok("cmd_status")["running"], true);
  click_text("button", "Arrêter le suivi");
  expect_soon("textOf('[data-testid=status-line]') === 'Arrêté'", 15s);
}

TEST_F(MainPage, ShowsTheUnreachableCardWhenTheSettingsCannotBeRead) {
  write_file(home_ / "config" / "desktop-agent" / "settings.json", "{ not json");
  launch(true);
  json answer = driver_->invoke("cmd_get_settings");
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  std::string failure = answer["error"].get<std::string>();

  expect_soon("!!document.querySelector('.unreachable pre')");
  EXPECT_EQ(js("return textOf('.unreachable h2');"), "Agent unreachable");
  EXPECT_EQ(js("return document.querySelector('.unreachable pre').textContent;"), failure);
  EXPECT_EQ(js("return document.querySelector('.tracker');"), nullptr);
  std::filesystem::path log = home_ / "data" / "logs" / "frontend.log";
  EXPECT_TRUE(wait_until([&] {
    return std::filesystem::exists(log) &&
           read_file(log).find("[error] app.onMount: " + failure) != std::string::npos;
  })) << (std::filesystem::exists(log) ? read_file(log) : "no " + log.string());
  screenshot("tracker-unreachable-fr");

  // The settings view stays usable and starts from its fallbacks.
  click_text(".tab", "Paramètres");
  expect_soon("document.querySelector('[name=syncInterval]').value === '60'");
  expect_soon("document.querySelector('[name=apiBaseUrl]').value === 'http://127.0.0.1:8080/api'");
}

}  // namespace
}  // namespace agent::test
