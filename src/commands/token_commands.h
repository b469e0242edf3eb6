// The page commands on the token entry: cmd_set_token, cmd_has_token, cmd_clear_token.
// Blocking Secret Service calls: worker threads only. settings.json is never touched.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent::commands {

inline constexpr const char* kTokenNotHeaderSafe =
    "The token contains a line break or another control character, which no request header can "
    "carry. Copy the token again, without line breaks.";

// Throws agent::Error(kTokenNotHeaderSafe) when no request header could carry the token.
void check_token_header_safe(std::string_view token);

// Stores the text unchanged (no trimming), once no request header is found unable to carry it.
nlohmann::json cmd_set_token(const std::string& token);
// true when the entry holds a secret, the empty one included.
nlohmann::json cmd_has_token();
// null, also when there was no entry.
nlohmann::json cmd_clear_token();

}  // namespace agent::commands
