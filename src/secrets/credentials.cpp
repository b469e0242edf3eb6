#include "secrets/credentials.h"

#include "core/error.h"
#include "secrets/token_store.h"
#include "settings/settings.h"

namespace agent::secrets {

AgentCredentials load_agent_credentials() {
  settings::AgentSettings s = settings::load_settings();
  std::optional<std::string> token = read_bearer_token();
  // The token is tested before the workspace.
  if (!token) throw Error("agent not paired (no bearer in keyring)");
  if (!s.workspace_id) throw Error("agent not paired (no workspace_id in settings)");
  return AgentCredentials{std::move(s.api_base_url), std::move(*s.workspace_id), std::move(*token)};
}

}  // namespace agent::secrets
