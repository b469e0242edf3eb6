#include "commands/token_commands.h"

#include "api/api_client.h"
#include "core/error.h"
#include "secrets/token_store.h"

namespace agent::commands {

void check_token_header_safe(std::string_view token) {
  // Stored, such a token would make every later request fail with a bare "builder error".
  if (!api::is_valid_header_value(token)) throw Error(kTokenNotHeaderSafe);
}

nlohmann::json cmd_set_token(const std::string& token) {
  check_token_header_safe(token);
  secrets::store_token(token);
  return nullptr;
}

nlohmann::json cmd_has_token() { return secrets::read_bearer_token().has_value(); }

nlohmann::json cmd_clear_token() {
  secrets::delete_token();
  return nullptr;
}

}  // namespace agent::commands
