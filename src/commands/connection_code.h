// The connection code that pairs the agent with a workspace: its checks, each answered with a
// message for the user, and cmd_import_connection_code. The checks are pure; the command
// blocks on the Secret Service and settings.json (worker threads only).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace agent::commands {

// The prefix of every agent token the service issues.
inline constexpr std::string_view kTokenPrefix = "pmxagent:";

// The accepted code: trimmed texts, the URL without its trailing "/".
struct ConnectionCode {
  std::string api_base_url;
  std::string workspace_id;
  std::string token;
};

// Five groups of 8, 4, 4, 4 and 12 hexadecimal digits (either case) joined by "-".
bool is_uuid_shaped(std::string_view text);

// The trimmed text of `key` in the decoded object; throws agent::Error with the message for a
// missing (or null), an empty, or a non-text value.
std::string connection_code_field(const nlohmann::json& object, const std::string& key);

// Checks the pasted text in order and answers the first problem as agent::Error; nothing is
// stored.
ConnectionCode parse_connection_code(std::string_view code);

// Checks, stores the token, then the URL and workspace in settings.json (clearing the
// project, task and description defaults when the workspace changes), then notes the import in
// the startup log. Answers null.
nlohmann::json cmd_import_connection_code(const std::string& code);

}  // namespace agent::commands
