#include "commands/settings_commands.h"

#include <mutex>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "settings/settings_json.h"

namespace agent::commands {
namespace {

using settings::AgentSettings;

constexpr std::string_view kTarget = "pelmitrax_desktop_agent_lib::settings";

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
AutostartHook& hook_slot() {
  static AutostartHook hook;
  return hook;
}

std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
  if (!text || utf8::is_blank(*text)) return std::nullopt;
  return text;
}

}  // namespace

AgentSettings merge_settings_form(const AgentSettings& loaded, const AgentSettings& form) {
  AgentSettings merged = loaded;
  merged.api_base_url = form.api_base_url;
  merged.workspace_id = form.workspace_id;
  merged.default_project_id = form.default_project_id;
  merged.idle_threshold_seconds = form.idle_threshold_seconds;
  merged.capture_interval_seconds = form.capture_interval_seconds;
  merged.sync_interval_seconds = form.sync_interval_seconds;
  merged.autostart = form.autostart;
  // A task belongs to its project: another project (or none) drops it.
  if (form.default_project_id != loaded.default_project_id) merged.default_task_id.reset();
  return merged;
}

void apply_assignment(AgentSettings& s, const std::optional<std::string>& project_id,
                      const std::optional<std::string>& task_id,
                      const std::optional<std::string>& description, std::optional<bool> billable) {
  s.default_project_id = unless_blank(project_id);
  s.default_task_id = s.default_project_id ? unless_blank(task_id) : std::nullopt;
  s.default_description = unless_blank(description);
  if (billable) s.default_billable = *billable;
}

void set_autostart_hook(AutostartHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

nlohmann::ordered_json cmd_get_settings() {
  return settings::settings_to_json(settings::load_settings());
}

nlohmann::json cmd_save_settings(const AgentSettings& form) {
  settings::UpdateOptions options;
  // The form is how the user repairs a settings.json that cannot be read.
  options.replace_unreadable = true;
  // The login entry follows the stored flag, so it is applied in the same serialisation as
  // the save: two quick saves cannot leave the entry with the first one's value.
  options.after_save = [](const AgentSettings& saved) {
    AutostartHook hook;
    {
      std::lock_guard lock(hook_mutex());
      hook = hook_slot();
    }
    if (!hook) return;
    // The settings are saved by now; failing the command would make the page report a failed
    // save and skip the token it stores after a successful one.
    try {
      hook(saved.autostart);
    } catch (const std::exception& e) {
      log::warn(kTarget, "autostart: could not update the login entry: {}", error_chain(e));
    }
  };
  settings::update_settings([&](AgentSettings& s) { s = merge_settings_form(s, form); }, options);
  return nullptr;
}

nlohmann::json cmd_set_language(const std::string& language) {
  settings::update_settings(
      [&](AgentSettings& s) { s.language = settings::normalize_language(language); });
  return nullptr;
}

nlohmann::json cmd_set_assignment(const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& task_id,
                                  const std::optional<std::string>& description,
                                  std::optional<bool> billable) {
  settings::update_settings(
      [&](AgentSettings& s) { apply_assignment(s, project_id, task_id, description, billable); });
  return nullptr;
}

}  // namespace agent::commands
