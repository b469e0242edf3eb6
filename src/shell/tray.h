// The tray icon through libayatana-appindicator3 (or libappindicator3), loaded at run time so
// that the agent runs on desktops without it. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/app_config.h"

namespace agent::shell {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

// Builds the one tray icon with its menu; `on_item` gets the chosen item's id on the main
// thread. Throws agent::Error naming the step that failed. The icon lives until the process ends.
void create_tray(const TraySpec& spec, const DefaultIcon& icon,
                 const std::vector<TrayMenuItem>& items,
                 std::function<void(const std::string& id)> on_item);

// The tray icon is written into a folder of this process's own, "pelmitrax-tray-<pid>" in
// the user's runtime folder (the cache folder when XDG_RUNTIME_DIR is unset).
inline constexpr const char* kTrayFolderPrefix = "pelmitrax-tray-";

// Removes the tray folders in `parent` whose process is no longer running; those of running
// processes (another agent's) stay. create_tray does this before it writes its own.
void clear_stale_tray_folders(const std::string& parent);

// Removes this process's tray folder, when create_tray wrote one. Main thread, at exit.
void remove_tray_icon_folder();

// The libraries tried, in this order.
const std::vector<std::string>& appindicator_libraries();

}  // namespace agent::shell
