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

// The libraries tried, in this order.
const std::vector<std::string>& appindicator_libraries();

}  // namespace agent::shell
