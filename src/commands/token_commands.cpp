#include "commands/token_commands.h"

#include "secrets/token_store.h"

namespace agent::commands {

nlohmann::json cmd_set_token(const std::string& token) {
  secrets::store_token(token);
  return nullptr;
}

nlohmann::json cmd_has_token() { return secrets::read_bearer_token().has_value(); }

nlohmann::json cmd_clear_token() {
  secrets::delete_token();
  return nullptr;
}

}  // namespace agent::commands
