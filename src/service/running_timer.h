// The service's own timer as the agent reads it (GET /timer/). Shared by cmd_timer_status and
// the shell's mini-timer poll. fetch_running_timer blocks on the network: worker threads only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace agent::service {

struct RunningTimer {
  bool running = false;  // exactly when start_time is present
  std::optional<std::string> start_time;
  std::optional<std::string> description;
  std::optional<std::string> entry_id;
};

// Any JSON answer: only text members count; anything that is not an object reads as stopped.
RunningTimer running_timer_from_json(const nlohmann::json& answer);

// {"running", "startTime", "description", "entryId"} in this order, absent texts as null.
nlohmann::ordered_json running_timer_to_json(const RunningTimer& timer);

// Credentials, one GET /timer/ on a fresh client. Throws agent::Error with the page's text.
RunningTimer fetch_running_timer();

}  // namespace agent::service
