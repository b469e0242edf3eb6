#include "settings/settings_json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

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

// Line and column (from 1, column in characters) of byte `pos`; a position past the end
// points at the last character, where the reader ran out of input.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t pos) {
  if (text.empty()) return {1, 1};
  if (pos >= text.size()) pos = text.size() - 1;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < pos; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return {line, utf8::scalar_count(text.substr(line_start, pos + 1 - line_start))};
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

namespace {

// Finds where the reader stopped, for errors the library reports without a position (a number
// too large for a double, "1e309"): a reading pass that only records its first error.
struct ErrorPosition : json::json_sax_t {
  std::size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

}  // namespace

json parse_json_strict(std::string_view text, const json::parser_callback_t& callback) {
  // The library skips one leading byte-order mark on its own; a JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw JsonSyntaxError("expected value at line 1 column 1", 1, 1);
  try {
    return json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const json::parse_error& e) {
    auto [line, column] = line_and_column(text, e.byte == 0 ? 0 : e.byte - 1);
    throw JsonSyntaxError(fmt::format("syntax error at line {} column {}", line, column), line,
                          column);
  } catch (const json::out_of_range& e) {
    if (e.id != 406) throw;  // 406: a number too large for a double
    ErrorPosition sax;
    json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
    auto [line, column] = line_and_column(text, sax.position == 0 ? 0 : sax.position - 1);
    throw JsonSyntaxError(fmt::format("number out of range at line {} column {}", line, column),
                          line, column);
  }
}

AgentSettings parse_agent_settings(std::string_view text) {
  std::set<std::string> seen;
  json::parser_callback_t callback = [&seen](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (is_known(key) && !seen.insert(key).second)
        throw Error(fmt::format("duplicate field `{}`", key));
    }
    return true;
  };
  return decode_agent_settings(parse_json_strict(text, callback));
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
