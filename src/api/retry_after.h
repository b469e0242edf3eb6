// The Retry-After header of a refusal that asks the client to wait (429, 503): a number of
// seconds or an HTTP date. Pure, any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace agent::api {

struct ApiResponse;

// No wait is taken longer than this, whatever the service asks: a wrong header must not
// silence the agent for days.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// The wait `value` asks for at `now`: delay-seconds, or an HTTP date in any of its three forms
// (IMF-fixdate, RFC 850, asctime), held at kMaxRetryAfter; a date already past is no wait.
// Nothing for a text that is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The same for the answer's first Retry-After header; nothing without one.
std::optional<std::chrono::seconds> retry_after(const ApiResponse& response,
                                                std::chrono::system_clock::time_point now);

}  // namespace agent::api
