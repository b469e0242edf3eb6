#include "core/startup_log.h"

#include "core/agent_dirs.h"

namespace agent {

void append_startup_log(const std::string& text) {
  try {
    if (auto dir = logs_dir()) append_log_line(*dir / "startup.log", text);
  } catch (...) {
    // The startup log never fails its caller.
  }
}

}  // namespace agent
