#include "settings/settings_json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/strict_json.h"
#include "core/utf8.h"

namespace agent::settings {
namespace {

using nlohmann::json;

constexpr std::string_view kRecordName = "struct AgentSettings";

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

std::string read_text(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_optional_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_text(v);
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// An unsigned integer no larger than `max`; `expected` names the target type ("u64", "u8").
std::uint64_t read_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) throw Error(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      throw Error(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return static_cast<std::uint64_t>(n);
  }
  invalid_type(v, expected);
}

std::uint64_t read_u64(const json& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Sets the field named `key` from `v`; false for a key the record does not have.
bool read_field(AgentSettings& s, std::string_view key, const json& v) {
  if (key == "api_base_url")
    s.api_base_url = read_text(v);
  else if (key == "workspace_id")
    s.workspace_id = read_optional_text(v);
  else if (key == "default_project_id")
    s.default_project_id = read_optional_text(v);
  else if (key == "default_task_id")
    s.default_task_id = read_optional_text(v);
  else if (key == "default_description")
    s.default_description = read_optional_text(v);
  else if (key == "default_billable")
    s.default_billable = read_bool(v);
  else if (key == "idle_threshold_seconds")
    s.idle_threshold_seconds = read_u64(v);
  else if (key == "capture_interval_seconds")
    s.capture_interval_seconds = read_u64(v);
  else if (key == "sync_interval_seconds")
    s.sync_interval_seconds = read_u64(v);
  else if (key == "autostart")
    s.autostart = read_bool(v);
  else if (key == "screenshot_enabled")
    s.screenshot_enabled = read_bool(v);
  else if (key == "screenshot_interval_seconds")
    s.screenshot_interval_seconds = read_u64(v);
  else if (key == "screenshot_jpeg_quality")
    s.screenshot_jpeg_quality = static_cast<std::uint8_t>(read_unsigned(v, 255, "u8"));
  else if (key == "screenshot_all_monitors")
    s.screenshot_all_monitors = read_bool(v);
  else if (key == "screenshot_only_when_timer_running")
    s.screenshot_only_when_timer_running = read_bool(v);
  else if (key == "language")
    s.language = read_text(v);
  else
    return false;
  return true;
}

bool is_required(std::string_view key) {
  return key == "api_base_url" || key == "idle_threshold_seconds" ||
         key == "capture_interval_seconds" || key == "autostart";
}

bool is_known(std::string_view key) {
  for (auto k : kSettingsKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

std::string default_language() { return "fr"; }

std::string normalize_language(std::string_view text) {
  std::string s(utf8::trim(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  s = s.substr(0, s.find('-'));
  return s == "en" ? "en" : "fr";
}

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      // Whole numbers keep a decimal point so they read as floating point.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16)
        return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

AgentSettings decode_agent_settings(const json& value) {
  if (!value.is_object()) invalid_type(value, kRecordName);
  // Start from the values of absent keys; the required ones are checked below.
  AgentSettings s;
  s.api_base_url.clear();
  s.language = default_language();
  for (auto key : kSettingsKeys) {
    auto it = value.find(std::string(key));
    if (it != value.end()) read_field(s, key, *it);
  }
  for (auto key : kSettingsKeys)
    if (is_required(key) && !value.contains(std::string(key)))
      throw Error(fmt::format("missing field `{}`", key));
  return s;
}

AgentSettings parse_agent_settings(std::string_view text) {
  // Keys of other objects, and unknown keys, may repeat: only the record's own are refused.
  auto refuse_known = [](const std::string& object, const std::string& key) {
    if (object.empty() && is_known(key)) throw Error(fmt::format("duplicate field `{}`", key));
  };
  return decode_agent_settings(
      strict_json::parse(text, strict_json::noting_duplicates(refuse_known)));
}

nlohmann::ordered_json settings_to_json(const AgentSettings& s) {
  using ojson = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  return ojson{
      {"api_base_url", s.api_base_url},
      {"workspace_id", opt(s.workspace_id)},
      {"default_project_id", opt(s.default_project_id)},
      {"default_task_id", opt(s.default_task_id)},
      {"default_description", opt(s.default_description)},
      {"default_billable", s.default_billable},
      {"idle_threshold_seconds", s.idle_threshold_seconds},
      {"capture_interval_seconds", s.capture_interval_seconds},
      {"sync_interval_seconds", s.sync_interval_seconds},
      {"autostart", s.autostart},
      {"screenshot_enabled", s.screenshot_enabled},
      {"screenshot_interval_seconds", s.screenshot_interval_seconds},
      {"screenshot_jpeg_quality", static_cast<unsigned>(s.screenshot_jpeg_quality)},
      {"screenshot_all_monitors", s.screenshot_all_monitors},
      {"screenshot_only_when_timer_running", s.screenshot_only_when_timer_running},
      {"language", s.language},
  };
}

std::string format_settings_file(const AgentSettings& s) {
  nlohmann::ordered_json values = settings_to_json(s);
  std::string out = "{\n";
  for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
    std::string key(kSettingsKeys[i]);
    out += "  " + json(key).dump() + ": " +
           values[key].dump(-1, ' ', false, json::error_handler_t::replace);
    out += i + 1 < kSettingsKeys.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

}  // namespace agent::settings
