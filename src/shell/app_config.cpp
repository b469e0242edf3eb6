#include "shell/app_config.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace agent::shell {
namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kMiniTimer = "mini-timer";

// The shell's catalogue: each group's commands, as "group:command" keys.
struct Group {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// The default core set: every group's default commands (for the window group, only its
// read-only queries).
const std::vector<Group>& core_default_set() {
  static const std::vector<Group> groups = {
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "default_window_icon",
        "register_listener", "remove_listener"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows",
                  "scale_factor",
                  "inner_position",
                  "outer_position",
                  "inner_size",
                  "outer_size",
                  "is_fullscreen",
                  "is_minimized",
                  "is_maximized",
                  "is_focused",
                  "is_decorated",
                  "is_resizable",
                  "is_maximizable",
                  "is_minimizable",
                  "is_closable",
                  "is_visible",
                  "is_enabled",
                  "is_always_on_top",
                  "title",
                  "current_monitor",
                  "primary_monitor",
                  "monitor_from_point",
                  "available_monitors",
                  "cursor_position",
                  "theme",
                  "min_size",
                  "max_size",
                  "is_skip_taskbar"}},
  };
  return groups;
}

struct Grant {
  std::vector<Group> groups;
  bool main;
  bool mini_timer;
};

std::vector<Grant> grants() {
  return {
      {core_default_set(), true, true},
      {{{"window", {"show", "hide", "close", "set_focus"}}}, true, true},
      {{{"window", {"start_dragging"}}}, false, true},
      {{{"notification",
         {"is_permission_granted", "request_permission", "notify", "register_action_types",
          "register_listener", "cancel", "get_pending", "remove_active", "get_active",
          "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
          "permission_state"}}},
       true,
       false},
      {{{"autostart", {"enable", "disable", "is_enabled"}}}, true, false},
      {{{"shell", {"open"}}}, true, false},
  };
}

// A clock face: indigo disc, white rim and hands, drawn with anti-aliased edges.
DefaultIcon make_default_icon() {
  DefaultIcon icon;
  icon.rgba.assign(std::size_t(icon.width) * icon.height * 4, 0);
  auto cover = [](double d) { return std::clamp(0.5 - d, 0.0, 1.0); };
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      double px = x + 0.5 - 16.0, py = y + 0.5 - 16.0;
      double r = std::hypot(px, py);
      double disc = cover(r - 15.0);
      double rim = cover(std::abs(r - 12.5) - 1.0);
      // Hands: one up to 12 o'clock, one to 3 o'clock, 2 px wide.
      double up = (py <= 0 && py >= -9.5) ? cover(std::abs(px) - 1.0) : 0.0;
      double right = (px >= 0 && px <= 7.5) ? cover(std::abs(py) - 1.0) : 0.0;
      double white = std::max({rim, up, right}) * disc;
      std::uint8_t* p = &icon.rgba[(std::size_t(y) * icon.width + x) * 4];
      p[0] = std::uint8_t(std::lround(0x63 * (1 - white) + 255 * white));
      p[1] = std::uint8_t(std::lround(0x66 * (1 - white) + 255 * white));
      p[2] = std::uint8_t(std::lround(0xf1 * (1 - white) + 255 * white));
      p[3] = std::uint8_t(std::lround(255 * disc));
    }
  }
  return icon;
}

}  // namespace

std::string base_csp() {
  return std::string(
             "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
             "img-src 'self' data:; connect-src 'self' ipc: ") +
         kIpcOrigin;
}

std::map<std::string, std::set<std::string>> resolved_command_permissions() {
  std::map<std::string, std::set<std::string>> table;
  for (const Grant& g : grants()) {
    for (const Group& group : g.groups) {
      for (std::string_view cmd : group.commands) {
        auto& labels = table[std::string(group.name) + ":" + std::string(cmd)];
        if (g.main) labels.emplace(kMain);
        if (g.mini_timer) labels.emplace(kMiniTimer);
      }
    }
  }
  return table;
}

AppConfig build_app_context(const PageTable& pages) {
  AppConfig c;
  c.description =
      "Pelmitrax desktop tracker \u2014 captures active window + idle and syncs to the Pelmitrax "
      "API";

  WindowSpec main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Pelmitrax";
  main.width = 380;
  main.height = 600;
  main.min_width = 320;
  main.min_height = 480;
  main.center = true;
  main.resizable = true;
  main.decorations = true;

  WindowSpec mini;
  mini.label = "mini-timer";
  mini.url = "mini-timer.html";
  mini.title = "Pelmitrax Timer";
  mini.width = 360;
  mini.height = 110;
  mini.min_width = 320;
  mini.min_height = 100;
  mini.max_width = 520;
  mini.max_height = 160;
  mini.x = 100;
  mini.y = 100;
  mini.resizable = false;
  mini.decorations = false;
  mini.always_on_top = true;
  mini.skip_taskbar = true;

  c.windows = {main, mini};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.default_window_icon = make_default_icon();
  c.csp = base_csp();
  c.global_bridge = true;
  c.command_permissions = resolved_command_permissions();
  c.pages = &pages;
  return c;
}

}  // namespace agent::shell
