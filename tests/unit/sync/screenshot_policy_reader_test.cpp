// The strict reader of the service's screenshot policy: a table of bodies it accepts and of
// bodies it refuses with the reader's message.
#include <gtest/gtest.h>

#include "core/error.h"
#include "sync/screenshot_policy.h"

namespace agent::sync {
namespace {

const char* kRequired =
    R"("enabled":true,"intervalSeconds":120,"jpegQuality":55,"captureAllMonitors":false,"onlyWhileTimerRunning":true)";

std::string object(const std::string& extra = "") {
  return std::string("{") + kRequired + extra + "}";
}

TEST(AgentScreenshotConfigReader, ReadsTheFiveRequiredKeysWithDefaults) {
  const auto c = parse_agent_screenshot_config(object());
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.interval_seconds, 120u);
  EXPECT_EQ(c.jpeg_quality, 55);
  EXPECT_FALSE(c.capture_all_monitors);
  EXPECT_TRUE(c.only_while_timer_running);
  EXPECT_FALSE(c.blur);
  EXPECT_TRUE(c.excluded_apps.empty());
}

TEST(AgentScreenshotConfigReader, ReadsOptionalKeysAndIgnoresUndeclaredOnes) {
  const auto c = parse_agent_screenshot_config(
      object(R"(,"version":{"a":[1,{"b":null}]},"blur":true,"excludedApps":[" Editor ","",)"
             R"("Slack"],"enabled2":"x","ENABLED":1)"));
  EXPECT_TRUE(c.blur);
  EXPECT_EQ(c.excluded_apps, (std::vector<std::string>{" Editor ", "", "Slack"}));
  EXPECT_TRUE(c.enabled);
}

TEST(AgentScreenshotConfigReader, AcceptsTheEdgeValues) {
  struct Case {
    std::string body;
    std::uint64_t interval;
    int quality;
  };
  const Case cases[] = {
      {R"({"enabled":false,"intervalSeconds":0,"jpegQuality":0,"captureAllMonitors":true,"onlyWhileTimerRunning":false})",
       0, 0},
      {R"({"enabled":false,"intervalSeconds":18446744073709551615,"jpegQuality":255,"captureAllMonitors":true,"onlyWhileTimerRunning":false})",
       18446744073709551615u, 255},
      {" \n" + object(R"(,"excludedApps":[])") + "\t\n", 120, 55},
  };
  for (const auto& c : cases) {
    const auto config = parse_agent_screenshot_config(c.body);
    EXPECT_EQ(config.interval_seconds, c.interval) << c.body;
    EXPECT_EQ(config.jpeg_quality, c.quality) << c.body;
  }
}

TEST(AgentScreenshotConfigReader, ReadsTheArrayForm) {
  const auto full = parse_agent_screenshot_config(R"([true,61,80,true,false,true,["vim"]])");
  EXPECT_TRUE(full.enabled);
  EXPECT_EQ(full.interval_seconds, 61u);
  EXPECT_EQ(full.jpeg_quality, 80);
  EXPECT_TRUE(full.capture_all_monitors);
  EXPECT_FALSE(full.only_while_timer_running);
  EXPECT_TRUE(full.blur);
  EXPECT_EQ(full.excluded_apps, std::vector<std::string>{"vim"});
  const auto five = parse_agent_screenshot_config("[false,60,70,false,true]");
  EXPECT_FALSE(five.blur);
  EXPECT_TRUE(five.excluded_apps.empty());
  EXPECT_TRUE(five.only_while_timer_running);
}

std::string refusal(const std::string& body) {
  try {
    parse_agent_screenshot_config(body);
  } catch (const Error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(AgentScreenshotConfigReader, RefusesBadBodiesWithTheReadersMessage) {
  struct Case {
    std::string body;
    std::string message;  // a prefix of the message
  };
  const Case cases[] = {
      {"{}", "missing field `enabled`"},
      {R"({"enabled":true,"intervalSeconds":60,"captureAllMonitors":true})",
       "missing field `jpegQuality`"},
      {R"({"enabled":true,"intervalSeconds":60,"jpegQuality":1,"captureAllMonitors":true})",
       "missing field `onlyWhileTimerRunning`"},
      {object(R"(,"blur":true,"blur":false)"), "duplicate field `blur`"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {object(R"(,"intervalSeconds":5)"), "duplicate field `intervalSeconds`"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"enabled":true,"intervalSeconds":300.0})",
       "invalid type: floating point `300.0`, expected u64"},
      {R"({"enabled":true,"intervalSeconds":3e2})", "invalid type: floating point"},
      {R"({"enabled":true,"intervalSeconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"enabled":true,"intervalSeconds":18446744073709551616})",
       "invalid type: floating point"},
      {R"({"enabled":true,"intervalSeconds":1,"jpegQuality":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"enabled":true,"intervalSeconds":1,"jpegQuality":"70"})",
       "invalid type: string \"70\", expected u8"},
      {object(R"(,"excludedApps":null)"), "invalid type: null, expected a sequence"},
      {object(R"(,"excludedApps":["a",5])"), "invalid type: integer `5`, expected a string"},
      {object(R"(,"excludedApps":"vim")"), "invalid type: string \"vim\", expected a sequence"},
      {object(R"(,"blur":null)"), "invalid type: null, expected a boolean"},
      {"[true,60,70]", "invalid length 3, expected struct AgentScreenshotConfig with 7 elements"},
      {"[]", "invalid length 0, expected struct AgentScreenshotConfig with 7 elements"},
      {R"([true,60,70,true,false,false,[],1])", "invalid length 8"},
      {R"([true,60,300,true,false])", "invalid value: integer `300`, expected u8"},
      {"null", "invalid type: null, expected struct AgentScreenshotConfig"},
      {"\"x\"", "invalid type: string \"x\", expected struct AgentScreenshotConfig"},
      {"42", "invalid type: integer `42`, expected struct AgentScreenshotConfig"},
      {"", "[json.exception.parse_error"},
      {object() + " x", "[json.exception.parse_error"},
      {object() + object(), "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(c.body);
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.body << "\n  got: " << got;
  }
}

}  // namespace
}  // namespace agent::sync
