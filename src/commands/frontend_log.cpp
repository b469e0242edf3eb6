#include "commands/frontend_log.h"

#include "core/agent_dirs.h"
#include "core/utf8.h"

namespace agent::commands {
namespace {

// Cut first, then widen line breaks, so the bound is on what the page sent.
void append_one_line(std::string& out, std::string_view text, std::size_t limit) {
  for (char c : utf8::prefix(text, limit)) {
    if (c == '\r' || c == '\n')
      out += " / ";
    else
      out += c;
  }
}

}  // namespace

std::string frontend_log_text(std::string_view level, std::string_view message) {
  std::string out = "[";
  append_one_line(out, level, kFrontendLevelLimit);
  out += "] ";
  append_one_line(out, message, kFrontendMessageLimit);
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
