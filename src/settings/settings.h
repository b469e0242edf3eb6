// settings.json: the AgentSettings record, its reading rules, and whole-file saves through
// settings.json.tmp and a rename. Nothing is cached; callers load, change and save.
// Blocking file I/O: call from worker threads, not the main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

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

// The largest settings.json that is read; a saved record is at most kMaxSavedSettingsBytes,
// so anything bigger is not a settings file and is refused before a byte of it is read.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{1} << 20;

// The longest text each field may hold, in characters (Unicode scalar values). A save refuses
// a record with a longer one before it writes anything, so no save can make a file that a
// later load refuses: every command would then fail until the file was removed by hand.
inline constexpr std::size_t kMaxUrlChars = 2048;          // api_base_url
inline constexpr std::size_t kMaxIdChars = 1024;           // workspace, project and task ids
inline constexpr std::size_t kMaxDescriptionChars = 2000;  // as long as the mini-timer's field
inline constexpr std::size_t kMaxLanguageChars = 16;

// The most a saved settings.json can hold: every text at its bound with each character in its
// longest JSON form (a control character is written as a six-byte escape), plus at most 2 KiB
// of keys, numbers and punctuation. Far under what a load reads.
inline constexpr std::size_t kMaxSavedSettingsBytes =
    6 * (kMaxUrlChars + 3 * kMaxIdChars + kMaxDescriptionChars + kMaxLanguageChars) + 2048;
static_assert(kMaxSavedSettingsBytes * 16 < kMaxSettingsFileBytes);

// A record that holds a text longer than its bound. The message names the field for the user:
// "the description is too long: 400000 characters, at most 2000".
class SettingsTooLong : public Error {
 public:
  using Error::Error;
};

// Throws SettingsTooLong for the first text of the record (in declared order) over its bound.
void check_settings_bounds(const AgentSettings& settings);

// settings.json exists but cannot be used: not a regular file, too large, unreadable, not
// UTF-8 or not decodable. The message is "reading {path}: {cause}" or "parsing {path}: {cause}",
// the cause being one short clause, since the page shows this message alone.
class UnreadableSettings : public Error {
 public:
  using Error::Error;
};

// Reads settings.json (defaults when absent). Throws UnreadableSettings as above, or
// agent::Error from settings_path ("failed to resolve OS-specific config dir", "creating {}").
// Never blocks on a FIFO or a device in the file's place.
AgentSettings load_settings();

// Writes the whole record through settings.json.tmp and a rename. The temporary file reaches
// stable storage before the rename, and saves within the process never overlap, so
// settings.json is always one whole record; a failed save removes its temporary file. The file
// is made readable and writable by its owner alone (0600, whatever the umask): it decides
// where the bearer token is sent. Throws SettingsTooLong (check_settings_bounds, before
// anything is written) or agent::Error ("writing {tmp path}", "renaming to {path}").
void save_settings_file(const AgentSettings& settings);

// Where update_settings keeps an unusable settings.json that it replaced.
std::filesystem::path unreadable_settings_path();

struct UpdateOptions {
  // An unusable settings.json is no error: the change starts from the defaults, and the old
  // file is moved to settings.json.unreadable (a warning in the log) just before the new
  // record takes its place. For the commands that let the user repair the file.
  bool replace_unreadable = false;
  // Runs after a successful save, still inside the serialisation, so that whatever it applies
  // follows the saves in their order. Its exceptions propagate (the save stands).
  std::function<void(const AgentSettings&)> after_save;
};

// load_settings, change, save_settings_file, with every such sequence of the process run one
// at a time so that no change is lost to an overlapping one. Errors of the load or the save
// propagate (nothing is saved when the load or the change throws). Returns the saved record.
AgentSettings update_settings(const std::function<void(AgentSettings&)>& change,
                              const UpdateOptions& options = {});

}  // namespace agent::settings
