// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/com.pelmitrax.desktop-agent.desktop (~/.config when the variable
// is unset or not absolute). Any thread; each call reads the environment anew.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agent::shell {

// The entry's path; throws agent::Error when there is no home folder.
std::filesystem::path autostart_entry_path();

// The Exec line for the program and its arguments, quoted by the desktop-entry rules.
std::string autostart_exec_line(const std::string& program, const std::vector<std::string>& args);

// Writes the entry (through a temporary file and a rename) that starts this program with
// `args`. Throws agent::Error with context on failure.
void enable_autostart(const std::vector<std::string>& args);
// Removes the entry; no entry counts as success.
void disable_autostart();
bool is_autostart_enabled();

}  // namespace agent::shell
