#include "shell/command_not_found.h"

#include <fmt/format.h>

namespace agent::shell {

std::string command_not_found_text(const std::string& name) {
  return fmt::format("Command {} not found", name);
}

std::string command_not_run_text(const std::string& name, const std::string& reason) {
  return fmt::format("command {} was not run: {}", name, reason);
}

}  // namespace agent::shell
