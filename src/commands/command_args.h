// The argument keys a page command declares, and their decoding from the page's JSON object.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace agent::commands {

struct CommandEntry;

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

// Decodes the entry's keys from the arguments object; keys it does not name are ignored.
// Throws agent::Error with "invalid args `{key}` for command `{name}`: {reason}".
DecodedArgs decode_args(const CommandEntry& entry, const nlohmann::json& args);

}  // namespace agent::commands
