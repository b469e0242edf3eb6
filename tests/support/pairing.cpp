#include "support/pairing.h"

namespace agent::test {

nlohmann::json paired_settings(const std::string& api_base_url, const std::string& workspace_id) {
  return {{"api_base_url", api_base_url},
          {"workspace_id", workspace_id},
          {"default_project_id", nullptr},
          {"default_task_id", nullptr},
          {"default_description", nullptr},
          {"default_billable", false},
          {"idle_threshold_seconds", 300},
          {"capture_interval_seconds", 10},
          {"sync_interval_seconds", 15},
          {"autostart", false},
          {"screenshot_enabled", false},
          {"screenshot_interval_seconds", 300},
          {"screenshot_jpeg_quality", 70},
          {"screenshot_all_monitors", true},
          {"screenshot_only_when_timer_running", true},
          {"language", "fr"}};
}

}  // namespace agent::test
