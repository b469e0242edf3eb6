// The agent's per-user folders (XDG config and data homes, "desktop-agent" inside each).
// The environment is read anew on every call. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace agent {

struct UserDirs {
  std::filesystem::path config_dir;  // configuration home / "desktop-agent"
  std::filesystem::path data_dir;    // data home / "desktop-agent"
};

struct AgentDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path logs_dir;         // data home / "logs" (beside data_dir, not in it)
  std::filesystem::path screenshots_dir;  // data_dir / "screenshots"
};

// Nothing when there is no home folder ($HOME empty or unset and none in the user database).
std::optional<UserDirs> resolve_user_dirs();

// The configuration home itself ($XDG_CONFIG_HOME when absolute, else home / ".config"), for
// files other programs read there, such as the login entry; nothing without a home folder.
std::optional<std::filesystem::path> config_home();

// Throws Error("failed to resolve OS-specific config dir") when there is no home folder.
AgentDirs project_dirs();

// config_dir / "settings.json", after creating config_dir ("creating {}" on failure).
std::filesystem::path settings_path();

// The logs folder computed from resolve_user_dirs, or nothing (no home, no parent).
std::optional<std::filesystem::path> logs_dir();

// Creates a folder with missing parents, each folder it makes 0700 whatever the umask; folders
// that exist are left as they are. False on failure.
bool create_dir_all(const std::filesystem::path& dir);

// A path as display text: each byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Appends one line "{seconds} {text}\n" to `file` (its folder and the file created on demand,
// the file 0600 whatever the umask, an existing one narrowed to 0600), opening and closing the
// file for this line. False on any failure.
bool append_log_line(const std::filesystem::path& file, const std::string& text);

}  // namespace agent
