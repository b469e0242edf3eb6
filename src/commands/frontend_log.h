// cmd_log_frontend: one line per call appended to frontend.log in the logs folder. Never fails.
// Blocking file I/O: worker threads only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent::commands {

// Longest message kept, in Unicode scalar values.
inline constexpr std::size_t kFrontendMessageLimit = 800;
// Longest level kept, in Unicode scalar values. The page sends "info" or "error"; anything
// else is cut here so a level can neither forge a line nor grow the file without bound.
inline constexpr std::size_t kFrontendLevelLimit = 16;

// The text after the seconds: "[{level}] {message}", the level cut to its first 16 and the
// message to its first 800 characters, and then in both each CR and each LF replaced by " / ".
std::string frontend_log_text(std::string_view level, std::string_view message);

// Always null; every failure on the way is swallowed.
nlohmann::json cmd_log_frontend(const std::string& level, const std::string& message);

}  // namespace agent::commands
