#include "commands/command_args.h"

#include <fmt/format.h>

#include "commands/command_table.h"
#include "core/error.h"
#include "settings/settings_json.h"

namespace agent::commands {
namespace {

using nlohmann::json;

[[noreturn]] void wrong_type(const json& v, std::string_view expected) {
  throw Error(
      fmt::format("invalid type: {}, expected {}", settings::describe_json_value(v), expected));
}

const json& stored(const std::map<std::string, json>& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) throw std::logic_error("argument `" + key + "` is not declared");
  return it->second;
}

}  // namespace

const std::string& DecodedArgs::text(const std::string& key) const {
  return stored(values, key).get_ref<const std::string&>();
}

std::optional<std::string> DecodedArgs::optional_text(const std::string& key) const {
  const json& v = stored(values, key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> DecodedArgs::optional_bool(const std::string& key) const {
  const json& v = stored(values, key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

const settings::AgentSettings& DecodedArgs::settings(const std::string& key) const {
  auto it = records.find(key);
  if (it == records.end()) throw std::logic_error("argument `" + key + "` is not declared");
  return it->second;
}

DecodedArgs decode_args(const CommandEntry& entry, const json& args) {
  DecodedArgs out;
  for (const ArgSpec& spec : entry.args) {
    const json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) value = &*it;
    }
    try {
      bool optional = spec.type == ArgType::OptionalText || spec.type == ArgType::OptionalBool;
      if (!value) {
        if (!optional)
          throw Error(fmt::format("command {} missing required key {}", entry.name, spec.key));
        out.values[spec.key] = nullptr;
        continue;
      }
      switch (spec.type) {
        case ArgType::Text:
          if (!value->is_string()) wrong_type(*value, "a string");
          out.values[spec.key] = *value;
          break;
        case ArgType::OptionalText:
          if (!value->is_null() && !value->is_string()) wrong_type(*value, "a string");
          out.values[spec.key] = *value;
          break;
        case ArgType::OptionalBool:
          if (!value->is_null() && !value->is_boolean()) wrong_type(*value, "a boolean");
          out.values[spec.key] = *value;
          break;
        case ArgType::Settings:
          out.records.emplace(spec.key, settings::decode_agent_settings(*value));
          break;
      }
    } catch (const std::exception& e) {
      throw Error(
          fmt::format("invalid args `{}` for command `{}`: {}", spec.key, entry.name, e.what()));
    }
  }
  return out;
}

}  // namespace agent::commands
