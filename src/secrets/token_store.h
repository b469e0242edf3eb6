// The bearer token in the desktop's Secret Service (service "pelmitrax-desktop-agent",
// user "api-bearer-token"). Blocking D-Bus calls: call from worker threads. The token is
// never logged.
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

}  // namespace agent::secrets
