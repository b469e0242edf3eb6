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

// A locked item or collection. The agent never raises the desktop's unlock prompt: the pages
// poll the token every few seconds, and a prompt nobody answers would hold a worker for good.
inline constexpr const char* kKeyringLocked =
    "the keyring holding the token is locked; unlock it and try again";

// The stored token, or nothing when there is no entry. Throws agent::Error
// ("opening keyring entry", or the client's own text; kKeyringLocked for a locked item).
std::optional<std::string> read_bearer_token();
// Throws "storing token in keyring" over kKeyringLocked when the item or, for a first token,
// the default collection is locked.
void store_token(const std::string& token);
// No entry counts as success; a locked item is kKeyringLocked and nothing is deleted.
void delete_token();

}  // namespace agent::secrets
