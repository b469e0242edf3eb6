#include "commands/connection_code.h"

#include <fmt/format.h>

#include "commands/token_commands.h"
#include "core/error.h"
#include "core/startup_log.h"
#include "core/strict_json.h"
#include "core/utf8.h"
#include "secrets/token_store.h"
#include "settings/settings.h"

namespace agent::commands {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid_shaped(std::string_view text) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++pos)
      if (pos >= text.size() || !is_hex(text[pos])) return false;
    if (g < 4) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

std::string connection_code_field(const nlohmann::json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null())
    throw Error(
        fmt::format("The code is missing `{}`. Copy the whole code from Pelmitrax Web.", key));
  if (!it->is_string()) throw Error(fmt::format("`{}` must be text in the code.", key));
  std::string_view trimmed = utf8::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) throw Error(fmt::format("`{}` is empty in the code.", key));
  return std::string(trimmed);
}

ConnectionCode parse_connection_code(std::string_view code) {
  std::string_view text = utf8::trim(code);
  if (text.empty()) throw Error("Paste the connection code first.");

  nlohmann::json value;
  try {
    value = strict_json::parse(text);
  } catch (const strict_json::SyntaxError& e) {
    throw Error(fmt::format(
        "That is not valid JSON (line {}, column {}). Copy the whole code, braces included.",
        e.line, e.column));
  }
  if (!value.is_object()) throw Error("The code must be a JSON object starting with `{`.");

  ConnectionCode c;
  std::string url = connection_code_field(value, "apiBaseUrl");
  c.workspace_id = connection_code_field(value, "workspaceId");
  c.token = connection_code_field(value, "token");

  if (!url.starts_with("http://") && !url.starts_with("https://"))
    throw Error("`apiBaseUrl` must start with http:// or https://.");
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.ends_with("/api"))
    throw Error(fmt::format(
        "`apiBaseUrl` must end with {} — every agent route is mounted under it.", "/api"));
  // Refused here, before the token is stored, rather than by the settings save after it.
  if (utf8::scalar_count(url) > settings::kMaxUrlChars)
    throw Error(fmt::format("`apiBaseUrl` is longer than {} characters.", settings::kMaxUrlChars));
  c.api_base_url = std::move(url);

  if (!is_uuid_shaped(c.workspace_id)) throw Error("`workspaceId` is not a valid UUID.");
  if (c.token.size() <= kTokenPrefix.size() || !c.token.starts_with(kTokenPrefix))
    throw Error(fmt::format("`token` must be the full bearer, starting with {}", kTokenPrefix));
  check_token_header_safe(c.token);
  return c;
}

nlohmann::json cmd_import_connection_code(const std::string& code) {
  ConnectionCode c = parse_connection_code(code);
  try {
    secrets::store_token(c.token);
  } catch (const std::exception& e) {
    throw Error("could not store the token: " + outermost_message(e));
  }
  // A code is how a user pairs again, so it also replaces a settings.json that cannot be read.
  settings::UpdateOptions options;
  options.replace_unreadable = true;
  settings::update_settings(
      [&](settings::AgentSettings& s) {
        // Project, task and description belong to a workspace; another one starts without them.
        if (s.workspace_id != c.workspace_id) {
          s.default_project_id.reset();
          s.default_task_id.reset();
          s.default_description.reset();
        }
        s.api_base_url = c.api_base_url;
        s.workspace_id = c.workspace_id;
      },
      options);
  append_startup_log("connection_code.imported");
  return nullptr;
}

}  // namespace agent::commands
