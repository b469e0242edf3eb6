// The program's page commands: one entry per name with the argument keys its handler reads,
// their types, and the handler. The table itself is the one list in command_table.cpp.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_request.h"
#include "settings/settings.h"

namespace agent::commands {

enum class ArgType {
  Text,          // a JSON string, required
  OptionalText,  // a JSON string, null or absent
  OptionalBool,  // true, false, null or absent
  Settings,      // an AgentSettings object by the settings reading rules, required
};

struct ArgSpec {
  std::string key;  // camelCase, as the page sends it
  ArgType type;
};

// The arguments of one call after decoding; the accessors take a key of the entry's ArgSpecs.
class DecodedArgs {
 public:
  const std::string& text(const std::string& key) const;
  std::optional<std::string> optional_text(const std::string& key) const;
  std::optional<bool> optional_bool(const std::string& key) const;
  const settings::AgentSettings& settings(const std::string& key) const;

  // Filled by decode_args.
  std::map<std::string, nlohmann::json> values;
  std::map<std::string, settings::AgentSettings> records;
};

// Answers the command's JSON value (null when it has nothing to return), or throws; the page
// then receives the outermost message of the exception.
using CommandHandler =
    std::function<nlohmann::ordered_json(const DecodedArgs&, const CommandRequest&)>;

struct CommandEntry {
  std::string name;
  std::vector<ArgSpec> args;
  CommandHandler handler;
};

const std::vector<CommandEntry>& command_table();

// Exact, case-sensitive match of the whole name; nullptr when there is none.
const CommandEntry* find_command(std::string_view name);

// Decodes the entry's keys from the arguments object; keys it does not name are ignored.
// Throws agent::Error with "invalid args `{key}` for command `{name}`: {reason}".
DecodedArgs decode_args(const CommandEntry& entry, const nlohmann::json& args);

// Decodes, runs the handler and turns its result or failure into the answer. Blocking; runs
// on the calling thread (dispatch_command calls it on a worker).
CommandOutcome run_command(const CommandEntry& entry, const CommandRequest& request);

}  // namespace agent::commands
