// The page commands that drive the service's own timer. Each makes one request on its own
// client and keeps nothing between calls; they block on the network: worker threads only.
// Failures throw agent::Error whose message is the text the page shows.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace agent::service {

// POST /timer/start with {"billable": default_billable, "description": description or ""}.
nlohmann::ordered_json cmd_timer_start(const std::optional<std::string>& description);

// POST /timer/stop with the body "{}".
nlohmann::ordered_json cmd_timer_stop();

// GET /timer/, answered as {"running", "startTime", "description", "entryId"}.
nlohmann::ordered_json cmd_timer_status();

// PATCH /time-entries/{entry id} with {"description": description}.
nlohmann::ordered_json cmd_timer_update_description(const std::string& entry_id,
                                                    const std::string& description);

// The body of POST /timer/start; the description is sent exactly as received.
nlohmann::json timer_start_body(bool billable, const std::optional<std::string>& description);

}  // namespace agent::service
