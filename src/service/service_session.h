// What every service page command shares: fresh credentials, one client with the command
// timeout, and requests that carry the token and the workspace. Internal to this unit.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "secrets/credentials.h"

namespace agent::service {

struct CommandSession {
  secrets::AgentCredentials credentials;
  api::ApiClient client;
};

// Credentials first (their text unchanged), then the client (its text alone).
CommandSession open_command_session();

// A request to the base URL plus `path` with authorization, x-workspace-id and
// `json_header` ("accept" or "content-type") set to application/json.
api::ApiRequest service_request(CommandSession& session, api::Method method, std::string_view path,
                                std::string_view json_header);

// application/x-www-form-urlencoded: "a=1&b=x%3Ay", pairs in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Want-body rules for send.
inline bool body_when_success(int status) { return api::is_success(status); }
inline bool body_always(int) { return true; }

}  // namespace agent::service
