// settings.json: the AgentSettings record, its reading rules, and whole-file saves through
// settings.json.tmp and a rename. Nothing is cached; callers load, change and save.
// Blocking file I/O: call from worker threads, not the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent::settings {

struct AgentSettings {
  std::string api_base_url;
  std::optional<std::string> workspace_id;
  std::optional<std::string> default_project_id;
  std::optional<std::string> default_task_id;
  std::optional<std::string> default_description;
  bool default_billable = false;
  std::uint64_t idle_threshold_seconds = 300;
  std::uint64_t capture_interval_seconds = 10;
  std::uint64_t sync_interval_seconds = 15;
  bool autostart = false;
  bool screenshot_enabled = false;
  std::uint64_t screenshot_interval_seconds = 300;
  std::uint8_t screenshot_jpeg_quality = 70;
  bool screenshot_all_monitors = true;
  bool screenshot_only_when_timer_running = true;
  std::string language = "fr";
};

// The api_base_url of a missing settings.json.
inline constexpr const char* kDefaultApiBaseUrl = "http://127.0.0.1:8080/api";

// The settings used when settings.json does not exist.
AgentSettings default_settings();

// Reads settings.json (defaults when absent). Throws agent::Error with the context chain
// ("reading {path}", "parsing {path}", ...).
AgentSettings load_settings();

// Writes the whole record through settings.json.tmp and a rename. The temporary file reaches
// stable storage before the rename, and saves within the process never overlap, so
// settings.json is always one whole record. Throws agent::Error ("writing {tmp path}",
// "renaming to {path}").
void save_settings_file(const AgentSettings& settings);

// load_settings, change, save_settings_file, with every such sequence of the process run one
// at a time so that no change is lost to an overlapping one. Errors of the load or the save
// propagate (nothing is saved when the load or the change throws). Returns the saved record.
AgentSettings update_settings(const std::function<void(AgentSettings&)>& change);

}  // namespace agent::settings
