// The bearer token in the desktop's Secret Service (service "pelmitrax-desktop-agent",
// user "api-bearer-token"), and the credentials of one API call. Blocking D-Bus calls:
// call from worker threads. The token is never logged.
#pragma once

#include <optional>
#include <string>

namespace agent::secrets {

// The two names that address the token entry.
inline constexpr const char* kTokenService = "pelmitrax-desktop-agent";
inline constexpr const char* kTokenUser = "api-bearer-token";

// The stored token, or nothing when there is no entry. Throws agent::Error
// ("opening keyring entry", or the client's own text).
std::optional<std::string> read_bearer_token();
void store_token(const std::string& token);
// No entry counts as success.
void delete_token();

struct AgentCredentials {
  std::string api_base_url;
  std::string workspace_id;
  std::string bearer_token;
};

// Settings first, then the token: "agent not paired (no bearer in keyring)" /
// "agent not paired (no workspace_id in settings)". Built afresh for every call.
AgentCredentials load_agent_credentials();

}  // namespace agent::secrets
