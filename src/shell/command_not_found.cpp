#include "shell/command_not_found.h"

#include <fmt/format.h>

namespace agent::shell {

std::string command_not_found_text(const std::string& name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace agent::shell
