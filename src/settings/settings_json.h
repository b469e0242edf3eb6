// The JSON form of AgentSettings: the strict reading rules shared by settings.json and the
// `settings` argument of cmd_save_settings, the saved file layout, and normalize_language.
// Pure functions, any thread. Reader failures throw agent::Error with the reader's message.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "settings/settings.h"

namespace agent::settings {

// The sixteen keys, in declared order (the order of the saved file).
inline constexpr std::array<std::string_view, 16> kSettingsKeys = {
    "api_base_url",
    "workspace_id",
    "default_project_id",
    "default_task_id",
    "default_description",
    "default_billable",
    "idle_threshold_seconds",
    "capture_interval_seconds",
    "sync_interval_seconds",
    "autostart",
    "screenshot_enabled",
    "screenshot_interval_seconds",
    "screenshot_jpeg_quality",
    "screenshot_all_monitors",
    "screenshot_only_when_timer_running",
    "language",
};

// The value of `language` when the key is absent.
std::string default_language();

// "en" or "fr": trimmed, ASCII lower-cased, "_" as "-", the part before the first "-";
// anything but "en" becomes "fr".
std::string normalize_language(std::string_view text);

// How a reader message names an unexpected JSON value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// Decodes an already parsed value by the reading rules ("missing field `{}`",
// "invalid type: ..., expected ...", "invalid value: ..., expected u8", ...).
AgentSettings decode_agent_settings(const nlohmann::json& value);

// Parses settings text (one JSON object, white space around it, nothing after it, read by
// strict_json::parse) and decodes it; a known key given twice in the record itself fails with
// "duplicate field `{}`".
AgentSettings parse_agent_settings(std::string_view text);

// The record as a JSON object with the sixteen keys.
nlohmann::ordered_json settings_to_json(const AgentSettings& settings);

// The exact bytes of settings.json: "{", one "  \"key\": value" line per key in declared order
// with "," after all but the last, "}" and no line feed after it.
std::string format_settings_file(const AgentSettings& settings);

}  // namespace agent::settings
