// The credentials of one API call: the service address and workspace from settings.json,
// the bearer token from the Secret Service. Blocking: call from worker threads.
#pragma once

#include <string>

namespace agent::secrets {

struct AgentCredentials {
  std::string api_base_url;
  std::string workspace_id;
  std::string bearer_token;
};

// Settings first, then the token: "agent not paired (no bearer in keyring)" /
// "agent not paired (no workspace_id in settings)". Built afresh for every call.
AgentCredentials load_agent_credentials();

}  // namespace agent::secrets
