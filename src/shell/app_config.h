// The fixed application configuration the shell is built with: identity, the two windows, the
// tray entry, the content-security policy and which of the shell's own commands each window
// may call. Built once during start-up; read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/version.h"
#include "shell/page_table.h"

namespace agent::shell {

inline constexpr const char* kIdentifier = "com.pelmitrax.desktop-agent";
inline constexpr const char* kProductName = "Pelmitrax";

// The host on which the page bridge answers; named in the policy's connect-src.
inline constexpr const char* kIpcOrigin = "http://ipc.localhost";
// The scheme the pages are served under ("pelmitrax://localhost/index.html").
inline constexpr const char* kPageScheme = "pelmitrax";
inline constexpr const char* kPageHost = "localhost";

struct WindowSpec {
  std::string label;
  std::string url;  // page of the page table
  std::string title;
  int width = 0, height = 0;  // inner size, logical pixels
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = false;
  bool create = true;
  bool transparent = false;
  bool maximizable = true, minimizable = true, closable = true;
  bool focus = true;
  bool shadow = true;
};

struct TraySpec {
  std::string id = "main-tray";
  std::string tooltip = kProductName;
  std::optional<std::string> title;
};

struct DefaultIcon {
  int width = 32, height = 32;
  std::vector<std::uint8_t> rgba;  // rows packed, 4 bytes a pixel
};

struct AppConfig {
  std::string identifier = kIdentifier;
  std::string product_name = kProductName;
  std::string version = kAgentVersion;
  std::string package_name = "pelmitrax-desktop-agent";
  std::string description;
  std::vector<WindowSpec> windows;
  TraySpec tray;
  std::vector<std::string> bundle_icons;
  DefaultIcon default_window_icon;
  std::string csp;
  bool global_bridge = true;
  // Shell command key ("window:show") -> labels of the windows allowed to call it.
  std::map<std::string, std::set<std::string>> command_permissions;
  const PageTable* pages = nullptr;
};

// The policy text before the per-page digests and nonces are added.
std::string base_csp();

// The resolved permission table of the shell's own commands.
std::map<std::string, std::set<std::string>> resolved_command_permissions();

// Fills the record; has no effect outside its result.
AppConfig build_app_context(const PageTable& pages = embedded_page_table());

}  // namespace agent::shell
