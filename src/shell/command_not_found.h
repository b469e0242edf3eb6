// The shell's answer for a command name that nothing serves.
#pragma once

#include <string>

namespace agent::shell {

// "Command {name} not found", the name exactly as the page sent it.
std::string command_not_found_text(const std::string& name);

}  // namespace agent::shell
