// One page command as dispatch_command receives it (app/ builds it from the shell's page call),
// and its answer.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tracker/tracker.h"

namespace agent::shell {
class App;
}

namespace agent::commands {

// What a command answers: a JSON value (ok) or an error text (the page's call rejects with it).
struct CommandOutcome {
  bool ok = true;
  // The result when ok (object keys in the order the command wrote them); the error text as
  // a JSON string otherwise.
  nlohmann::ordered_json value;
};

using Responder = std::function<void(CommandOutcome)>;

struct CommandRequest {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // camelCase keys
  std::string window;                              // label of the calling window
  Responder respond;                               // called once, from a worker thread
  tracker::AppState state;
  shell::App* app = nullptr;
};

}  // namespace agent::commands
