// Launch at login as an XDG autostart entry:
// {configuration home}/autostart/com.pelmitrax.desktop-agent.desktop, the configuration home
// being the agent's own (agent::config_home). Any thread; each call reads the environment anew.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agent::shell {

// The entry's path; throws agent::Error when there is no home folder.
std::filesystem::path autostart_entry_path();

// The program the entry starts, from the target of /proc/self/exe: the link as it reads, or,
// when the kernel marks it " (deleted)", the installed file at the same path, else the bare
// command name when `path_variable` (a PATH value, may be null) finds it. Throws agent::Error
// when neither exists.
std::string installed_program(const std::string& exe_link, const char* path_variable);

// The Exec line for the program and its arguments, quoted by the desktop-entry rules.
std::string autostart_exec_line(const std::string& program, const std::vector<std::string>& args);

// Writes the entry (through a temporary file and a rename) that starts this program with
// `args`. Throws agent::Error with context on failure.
void enable_autostart(const std::vector<std::string>& args);
// Removes the entry; no entry counts as success.
void disable_autostart();
// enable_autostart(args) or disable_autostart(), as the settings' flag says.
void apply_autostart(bool enabled, const std::vector<std::string>& args);
bool is_autostart_enabled();

}  // namespace agent::shell
