// The page commands on the token entry: cmd_set_token, cmd_has_token, cmd_clear_token.
// Blocking Secret Service calls: worker threads only. settings.json is never touched.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace agent::commands {

// Stores the text unchanged (no trimming, no checks).
nlohmann::json cmd_set_token(const std::string& token);
// true when the entry holds a secret, the empty one included.
nlohmann::json cmd_has_token();
// null, also when there was no entry.
nlohmann::json cmd_clear_token();

}  // namespace agent::commands
