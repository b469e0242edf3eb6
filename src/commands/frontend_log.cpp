#include "commands/frontend_log.h"

#include "core/agent_dirs.h"
#include "settings/unicode_text.h"

namespace agent::commands {

std::string frontend_log_text(std::string_view level, std::string_view message) {
  std::string out = "[" + std::string(level) + "] ";
  // Cut first, then widen line breaks, so the bound is on what the page sent.
  for (char c : settings::utf8_prefix(message, kFrontendMessageLimit)) {
    if (c == '\r' || c == '\n')
      out += " / ";
    else
      out += c;
  }
  return out;
}

nlohmann::json cmd_log_frontend(const std::string& level, const std::string& message) {
  try {
    if (auto dir = logs_dir())
      append_log_line(*dir / "frontend.log", frontend_log_text(level, message));
  } catch (...) {
    // Logging never fails from the page's point of view.
  }
  return nullptr;
}

}  // namespace agent::commands
