#include <gtest/gtest.h>

#include "core/error.h"
#include "settings/settings_json.h"

namespace agent::settings {
namespace {

// The four required keys; every other key takes its value for an absent key.
const std::string kMinimal = R"("api_base_url": "http://h/api", "idle_threshold_seconds": 300, )"
                             R"("capture_interval_seconds": 10, "autostart": false)";

std::string reader_error(std::string_view text) {
  try {
    parse_agent_settings(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SettingsReader, MinimalObjectTakesTheAbsentKeyValues) {
  AgentSettings s = parse_agent_settings("{" + kMinimal + "}");
  EXPECT_EQ(s.api_base_url, "http://h/api");
  EXPECT_FALSE(s.workspace_id || s.default_project_id || s.default_task_id ||
               s.default_description);
  EXPECT_FALSE(s.default_billable);
  EXPECT_EQ(s.sync_interval_seconds, 15u);
  EXPECT_FALSE(s.screenshot_enabled);
  EXPECT_EQ(s.screenshot_interval_seconds, 300u);
  EXPECT_EQ(s.screenshot_jpeg_quality, 70);
  EXPECT_TRUE(s.screenshot_all_monitors);
  EXPECT_TRUE(s.screenshot_only_when_timer_running);
  EXPECT_EQ(s.language, "fr");
}

TEST(SettingsReader, AcceptedValues) {
  struct Case {
    std::string extra;
    std::function<bool(const AgentSettings&)> check;
  } cases[] = {
      {R"("workspace_id": null)", [](auto& s) { return !s.workspace_id; }},
      {R"("default_task_id": "")", [](auto& s) { return s.default_task_id == ""; }},
      {R"("default_description": "  a\"b\u00e9  ")",
       [](auto& s) { return s.default_description == "  a\"b\xC3\xA9  "; }},
      {R"("screenshot_jpeg_quality": 0)", [](auto& s) { return s.screenshot_jpeg_quality == 0; }},
      {R"("screenshot_jpeg_quality": 255)",
       [](auto& s) { return s.screenshot_jpeg_quality == 255; }},
      {R"("sync_interval_seconds": 18446744073709551615)",
       [](auto& s) { return s.sync_interval_seconds == UINT64_MAX; }},
      {R"("unknown": [1, {"x": null}], "other": null)", [](auto&) { return true; }},
      {R"("unknown": 1, "unknown": 2)", [](auto&) { return true; }},
      // Only the record's own keys, in the record itself, may not be given twice.
      {R"("unknown": {"autostart": 1, "autostart": 2})", [](auto&) { return true; }},
      {R"("unknown": [{"language": "en", "language": "fr"}])", [](auto&) { return true; }},
      {R"("language": "  EN_us ")", [](auto& s) { return s.language == "  EN_us "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    AgentSettings s = parse_agent_settings(" \n{" + kMinimal + ", " + c.extra + "}\n ");
    EXPECT_TRUE(c.check(s));
  }
  // Texts are taken as they are, the empty URL included; keys in any order.
  AgentSettings s = parse_agent_settings(
      R"({"autostart": true, "capture_interval_seconds": 0, "idle_threshold_seconds": 1,
          "api_base_url": ""})");
  EXPECT_EQ(s.api_base_url, "");
  EXPECT_TRUE(s.autostart);
  EXPECT_EQ(s.capture_interval_seconds, 0u);
}

TEST(SettingsReader, RefusedValues) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"idle_threshold_seconds": 300, "capture_interval_seconds": 10, "autostart": false})",
       "missing field `api_base_url`"},
      {R"({"api_base_url": "u", "idle_threshold_seconds": 300, "capture_interval_seconds": 10})",
       "missing field `autostart`"},
      {"{}", "missing field `api_base_url`"},
      {"{" + kMinimal + R"(, "autostart": true})", "duplicate field `autostart`"},
      {"{" + kMinimal + R"(, "language": "en", "language": "fr"})", "duplicate field `language`"},
      {"{" + kMinimal + R"(, "default_billable": null})", "invalid type: null, expected a boolean"},
      {"{" + kMinimal + R"(, "sync_interval_seconds": null})", "invalid type: null, expected u64"},
      {"{" + kMinimal + R"(, "language": null})", "invalid type: null, expected a string"},
      {"{" + kMinimal + R"(, "workspace_id": 5})", "invalid type: integer `5`, expected a string"},
      {"{" + kMinimal + R"(, "workspace_id": {}})", "invalid type: map, expected a string"},
      {"{" + kMinimal + R"(, "default_billable": "true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"{" + kMinimal + R"(, "screenshot_jpeg_quality": 256})",
       "invalid value: integer `256`, expected u8"},
      {"{" + kMinimal + R"(, "screenshot_jpeg_quality": -1})",
       "invalid value: integer `-1`, expected u8"},
      {"{" + kMinimal + R"(, "sync_interval_seconds": -1})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + kMinimal + R"(, "sync_interval_seconds": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"{" + kMinimal + R"(, "sync_interval_seconds": 15.0})",
       "invalid type: floating point `15.0`, expected u64"},
      {"{" + kMinimal + R"(, "sync_interval_seconds": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"api_base_url": "u", "idle_threshold_seconds": 1, "capture_interval_seconds": 1,
          "autostart": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {"[]", "invalid type: sequence, expected struct AgentSettings"},
      {R"(["http://h/api", null])", "invalid type: sequence, expected struct AgentSettings"},
      {"null", "invalid type: null, expected struct AgentSettings"},
      {R"("text")", R"(invalid type: string "text", expected struct AgentSettings)"},
      {"{} {}", "syntax error at line 1 column 4"},
      {"{\n\"a\": }", "syntax error at line 2 column 6"},
      {"", "syntax error at line 1 column 1"},
      // A number past a double's range is a reading error with its place, not a library text.
      {"{" + kMinimal + ",\n \"sync_interval_seconds\": 1e309}",
       "number out of range at line 2 column 31"},
      {"\xEF\xBB\xBF{" + kMinimal + "}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reader_error(c.text), c.message);
  }
}

TEST(SettingsFormat, SavedLayoutIsExact) {
  AgentSettings s;
  s.api_base_url = "https://x.example/api";
  s.workspace_id = "0190a1b2-0000-7000-8000-00000000000a";
  s.default_description = "Café \"q\" \\ \n\t\x01/";
  s.default_billable = true;
  s.screenshot_jpeg_quality = 255;
  s.sync_interval_seconds = UINT64_MAX;
  s.language = "en";
  const std::string expected =
      "{\n"
      "  \"api_base_url\": \"https://x.example/api\",\n"
      "  \"workspace_id\": \"0190a1b2-0000-7000-8000-00000000000a\",\n"
      "  \"default_project_id\": null,\n"
      "  \"default_task_id\": null,\n"
      "  \"default_description\": \"Café \\\"q\\\" \\\\ \\n\\t\\u0001/\",\n"
      "  \"default_billable\": true,\n"
      "  \"idle_threshold_seconds\": 300,\n"
      "  \"capture_interval_seconds\": 10,\n"
      "  \"sync_interval_seconds\": 18446744073709551615,\n"
      "  \"autostart\": false,\n"
      "  \"screenshot_enabled\": false,\n"
      "  \"screenshot_interval_seconds\": 300,\n"
      "  \"screenshot_jpeg_quality\": 255,\n"
      "  \"screenshot_all_monitors\": true,\n"
      "  \"screenshot_only_when_timer_running\": true,\n"
      "  \"language\": \"en\"\n"
      "}";
  EXPECT_EQ(format_settings_file(s), expected);
  // What is written reads back as the same record.
  AgentSettings back = parse_agent_settings(expected);
  EXPECT_EQ(format_settings_file(back), expected);
}

TEST(NormalizeLanguage, GivesEnOrFr) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"en", "en"},
      {"fr", "fr"},
      {" EN_us\t", "en"},
      {"en-GB", "en"},
      {"Fr-CA", "fr"},
      {"de", "fr"},
      {"", "fr"},
      {"   ", "fr"},
      {"english", "fr"},
      {"\xC2\xA0"
       "en\xE3\x80\x80",
       "en"},
      {"-en", "fr"},
      {"EN_", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_language(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace agent::settings
