// The text form of an HTTP status in the agent's messages: "409 Conflict",
// "499 <unknown status code>". Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::api {

// The registered reason phrase of a status code, or nothing.
std::optional<std::string_view> reason_phrase(int status);

// The code, a blank, and the phrase or "<unknown status code>".
std::string status_text(int status);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace agent::api
