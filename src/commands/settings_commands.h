// The page commands that read and change settings.json: cmd_get_settings, cmd_save_settings,
// cmd_set_language, cmd_set_assignment. Blocking file I/O: worker threads only. Every change
// runs as one serialised load-change-save (settings::update_settings).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace agent::commands {

// The settings form's merge: the seven form fields from `form`, the task cleared when the
// project changes, every other field from `loaded`.
settings::AgentSettings merge_settings_form(const settings::AgentSettings& loaded,
                                            const settings::AgentSettings& form);

// The assignment rules: blank texts (after trimming Unicode white space) become null and
// others are kept as sent; no project means no task; only a boolean changes the billable flag.
void apply_assignment(settings::AgentSettings& s, const std::optional<std::string>& project_id,
                      const std::optional<std::string>& task_id,
                      const std::optional<std::string>& description, std::optional<bool> billable);

// The launch-at-login switch that cmd_save_settings applies after saving `autostart`, inside
// the settings serialisation (so it must not change settings itself); none installed means
// the flag is only stored. Its failure is a logged warning, not a failed save. Installed once
// at start-up.
using AutostartHook = std::function<void(bool enabled)>;
void set_autostart_hook(AutostartHook hook);

nlohmann::ordered_json cmd_get_settings();
nlohmann::json cmd_save_settings(const settings::AgentSettings& form);
nlohmann::json cmd_set_language(const std::string& language);
nlohmann::json cmd_set_assignment(const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& task_id,
                                  const std::optional<std::string>& description,
                                  std::optional<bool> billable);

}  // namespace agent::commands
