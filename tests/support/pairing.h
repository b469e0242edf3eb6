// What pairing leaves behind, for tests that start an agent already paired with a fake service.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace agent::test {

// settings.json as a connection code import leaves it for `api_base_url` and `workspace_id`,
// every other key at the value a fresh agent saves. Callers set the keys they care about
// before writing it; the token goes to the Secret Service with store_agent_token.
nlohmann::json paired_settings(const std::string& api_base_url, const std::string& workspace_id);

}  // namespace agent::test
