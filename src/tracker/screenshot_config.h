// The workspace's screenshot policy as the service states it (GET /screenshots/agent-config):
// what the upload unit's policy read produces and the screenshot loop works from. A plain
// record; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent::tracker {

struct AgentScreenshotConfig {
  bool enabled = false;
  std::uint64_t interval_seconds = 0;
  std::uint8_t jpeg_quality = 0;
  bool capture_all_monitors = false;
  bool only_while_timer_running = false;
  bool blur = false;
  std::vector<std::string> excluded_apps;
};

}  // namespace agent::tracker
