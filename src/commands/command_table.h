// The program's page commands: one entry per name with the argument keys its handler reads,
// their types, and the handler. The table itself is the one list in command_table.cpp.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/command_args.h"
#include "commands/command_request.h"
#include "core/runtime.h"

namespace agent::commands {

// Answers the command's JSON value (null when it has nothing to return), or throws; the page
// then receives the outermost message of the exception.
using CommandHandler =
    std::function<nlohmann::ordered_json(const DecodedArgs&, const CommandRequest&)>;

struct CommandEntry {
  std::string name;
  std::vector<ArgSpec> args;
  CommandHandler handler;
  // What the handler waits on, which decides the pool it runs in.
  rt::Lane lane = rt::Lane::Local;
};

const std::vector<CommandEntry>& command_table();

}  // namespace agent::commands
