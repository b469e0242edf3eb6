// The shell's answers for a call that is not served: a name that nothing serves, and a call
// that no worker could take.
#pragma once

#include <string>

namespace agent::shell {

// "Command {name} not found", the name exactly as the page sent it.
std::string command_not_found_text(const std::string& name);

// "command {name} was not run: {reason}", the worker pool's reason for refusing the call.
std::string command_not_run_text(const std::string& name, const std::string& reason);

}  // namespace agent::shell
