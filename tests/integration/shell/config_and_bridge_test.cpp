// The application configuration's values and the admission of page calls.
#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "shell/bridge.h"

namespace agent::shell {
namespace {

using nlohmann::json;

TEST(AppConfig, HoldsTheIdentityAndThePolicy) {
  AppConfig c = build_app_context();
  EXPECT_EQ(c.identifier, "com.pelmitrax.desktop-agent");
  EXPECT_EQ(c.product_name, "Pelmitrax");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.package_name, "pelmitrax-desktop-agent");
  EXPECT_EQ(c.description.size(), 90u);
  EXPECT_EQ(c.csp.size(), 139u);
  EXPECT_EQ(c.csp.rfind("connect-src 'self' ipc: ") + 24,
            c.csp.size() - std::string(kIpcOrigin).size());
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  // The two script digests the mini timer's page is served with.
  ASSERT_NE(c.pages, nullptr);
  std::vector<PageHash> mini_hashes = script_hashes_for_page(*c.pages, "/mini-timer.html");
  ASSERT_EQ(mini_hashes.size(), 2u);
  for (const auto& h : mini_hashes) EXPECT_EQ(h.source.size(), 53u);
  EXPECT_EQ(c.tray.id, "main-tray");
  EXPECT_EQ(c.tray.tooltip, "Pelmitrax");
  EXPECT_TRUE(c.global_bridge);
}

TEST(AppConfig, DefinesBothWindowsHiddenWithTheirGeometry) {
  AppConfig c = build_app_context();
  ASSERT_EQ(c.windows.size(), 2u);
  const WindowSpec& main = c.windows[0];
  const WindowSpec& mini = c.windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(std::tie(main.width, main.height), std::make_tuple(380, 600));
  EXPECT_EQ(main.min_width, 320);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_FALSE(main.max_width);
  EXPECT_TRUE(main.center && main.resizable && main.decorations);
  EXPECT_FALSE(main.always_on_top || main.skip_taskbar || main.visible);

  EXPECT_EQ(mini.label, "mini-timer");
  EXPECT_EQ(mini.url, "mini-timer.html");
  EXPECT_EQ(mini.title, "Pelmitrax Timer");
  EXPECT_EQ(std::tie(mini.width, mini.height), std::make_tuple(360, 110));
  EXPECT_EQ(std::tie(*mini.min_width, *mini.min_height, *mini.max_width, *mini.max_height),
            std::make_tuple(320, 100, 520, 160));
  EXPECT_EQ(std::tie(*mini.x, *mini.y), std::make_tuple(100, 100));
  EXPECT_FALSE(mini.center || mini.resizable || mini.decorations || mini.visible);
  EXPECT_TRUE(mini.always_on_top && mini.skip_taskbar && mini.create);
}

TEST(AppConfig, GrantsTheShellCommandsPerWindow) {
  auto table = resolved_command_permissions();
  EXPECT_EQ(table.size(), 117u);
  int main = 0, mini = 0;
  for (const auto& [key, labels] : table) {
    main += labels.count("main");
    mini += labels.count("mini-timer");
  }
  EXPECT_EQ(main, 116);
  EXPECT_EQ(mini, 97);
  struct Case {
    const char* key;
    bool main, mini;
  } cases[] = {
      {"event:listen", true, true},         {"event:unlisten", true, true},
      {"window:show", true, true},          {"window:set_focus", true, true},
      {"window:inner_size", true, true},    {"window:start_dragging", false, true},
      {"notification:notify", true, false}, {"autostart:enable", true, false},
      {"shell:open", true, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(table.count(c.key)) << c.key;
    EXPECT_EQ(table[c.key].count("main") == 1, c.main) << c.key;
    EXPECT_EQ(table[c.key].count("mini-timer") == 1, c.mini) << c.key;
  }
  EXPECT_FALSE(table.count("window:set_size"));
}

TEST(Bridge, AdmitsOrRefusesEachCall) {
  const std::string key = "k3y";
  const std::string app_page = "pelmitrax://localhost/index.html";
  auto perms = resolved_command_permissions();
  auto msg = [&](json name, json args = json::object(), json k = "k3y") {
    json m = {{"name", name}, {"args", args}};
    if (!k.is_null()) m["key"] = k;
    return m;
  };
  using R = Admission::Route;
  struct Case {
    const char* what;
    json message;
    std::string uri;
    std::string label;
    R route;
    std::string error;
  } cases[] = {
      {"program command", msg("cmd_status"), app_page, "main", R::Program, ""},
      {"program command from the mini-timer", msg("cmd_timer_status"),
       "pelmitrax://localhost/mini-timer.html", "mini-timer", R::Program, ""},
      {"case differs: the dispatcher decides", msg("cmd_Status"), app_page, "main", R::Program, ""},
      {"no key", msg("cmd_status", json::object(), nullptr), app_page, "main", R::Refused,
       "invalid invoke key"},
      {"wrong key", msg("cmd_status", json::object(), "other"), app_page, "main", R::Refused,
       "invalid invoke key"},
      {"key of the wrong type", msg("cmd_status", json::object(), 7), app_page, "main", R::Refused,
       "invalid invoke key"},
      {"foreign origin", msg("cmd_status"), "https://evil.example/index.html", "main", R::Refused,
       "command cmd_status not allowed from origin https://evil.example/index.html"},
      {"look-alike host", msg("cmd_status"), "pelmitrax://localhost.evil/x", "main", R::Refused,
       "command cmd_status not allowed from origin pelmitrax://localhost.evil/x"},
      {"name missing", json{{"key", "k3y"}}, app_page, "main", R::Refused,
       "invalid call: no command name"},
      {"args not an object", msg("cmd_list_tasks", json::array({"p"})), app_page, "main",
       R::Refused, "invalid args for command `cmd_list_tasks`: expected a JSON object"},
      {"notify from the mini-timer", msg("plugin:notification|notify"),
       "pelmitrax://localhost/mini-timer.html", "mini-timer", R::Refused,
       "plugin:notification|notify not allowed on window mini-timer"},
      {"dragging from main", msg("plugin:window|start_dragging"), app_page, "main", R::Refused,
       "plugin:window|start_dragging not allowed on window main"},
      {"unknown shell command", msg("plugin:fs|read_file"), app_page, "main", R::Refused,
       "plugin:fs|read_file not allowed on window main"},
      {"listen from main", msg("plugin:event|listen", {{"event", "x"}}), app_page, "main", R::Shell,
       ""},
      {"dragging from the mini-timer", msg("plugin:window|start_dragging"),
       "pelmitrax://localhost/mini-timer.html", "mini-timer", R::Shell, ""},
  };
  for (const auto& c : cases) {
    Admission a = admit_call(c.message, key, c.uri, c.label, perms);
    EXPECT_EQ(a.route, c.route) << c.what;
    EXPECT_EQ(a.error, c.error) << c.what;
  }
  Admission listen =
      admit_call(msg("plugin:event|listen", {{"event", "x"}}), key, app_page, "main", perms);
  EXPECT_EQ(listen.shell_key, "event:listen");
  EXPECT_EQ(listen.call.args, json({{"event", "x"}}));
  // Absent or null arguments read as an empty object.
  json no_args = {{"key", key}, {"name", "cmd_status"}};
  EXPECT_EQ(admit_call(no_args, key, app_page, "main", perms).call.args, json::object());
}

TEST(Bridge, ScriptCarriesItsKeyAndEveryLaunchHasANewOne) {
  std::string k1 = new_invoke_key(), k2 = new_invoke_key();
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_NE(k1, k2);
  std::string script = bridge_script(k1);
  EXPECT_NE(script.find("\"" + k1 + "\""), std::string::npos);
  EXPECT_NE(script.find("__PELMITRAX__"), std::string::npos);
}

}  // namespace
}  // namespace agent::shell
