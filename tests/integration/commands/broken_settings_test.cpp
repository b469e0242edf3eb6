// The commands a user has when settings.json is broken, through dispatch_command with the real
// settings file, a real agent.db and the real keyring of this program's private bus: the reads
// say what is wrong, and a save or a connection-code import repairs the file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "app/tracking_wiring.h"
#include "core/agent_dirs.h"
#include "secrets/token_store.h"
#include "settings/settings.h"
#include "settings/settings_json.h"
#include "support/broken_settings_files.h"
#include "support/call_command.h"
#include "support/temp_dir.h"
#include "tracker/tracker.h"

namespace agent::commands {
namespace {

using nlohmann::json;
using test::call_command;
using test::error_text;

class BrokenSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("AGENT_COMMANDS_TEST_CHILD")) GTEST_SKIP();
    state_ = app::make_app_state(tracker::init_tracker());
  }
  CommandOutcome call(const std::string& name, json args = json::object()) {
    CommandRequest request;
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = promise->get_future();
    request.name = name;
    request.args = std::move(args);
    request.window = "main";
    request.state = state_;
    request.respond = [promise](CommandOutcome o) { promise->set_value(std::move(o)); };
    if (!dispatch_command(std::move(request))) return {false, "(not dispatched)"};
    // A command that blocks on the file would never answer; the guard only ends the test.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return {false, "(no answer)"};
    return answer.get();
  }
  std::filesystem::path path() const { return home_.config_dir() / "settings.json"; }
  std::filesystem::path aside() const { return home_.config_dir() / "settings.json.unreadable"; }
  void make(const agent::test::BrokenSettingsFile& b) {
    std::filesystem::remove_all(path());
    std::filesystem::remove_all(aside());
    std::filesystem::create_directories(home_.config_dir());
    b.make(path());
  }

  agent::test::ScopedHome home_;
  tracker::AppState state_;
};

const json kForm = {{"api_base_url", "https://pelmitrax.example/api"},
                    {"workspace_id", "ws"},
                    {"default_project_id", nullptr},
                    {"idle_threshold_seconds", 120},
                    {"capture_interval_seconds", 10},
                    {"sync_interval_seconds", 15},
                    {"autostart", false}};

const std::string kWorkspace = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

TEST_F(BrokenSettings, ReadsNameTheCauseAndWritesRepairTheFile) {
  const json code_object = {{"apiBaseUrl", "https://pelmitrax.example/api"},
                            {"workspaceId", kWorkspace},
                            {"token", "pmxagent:secret"}};
  const std::string code = code_object.dump();
  for (const auto& b : agent::test::broken_files()) {
    SCOPED_TRACE(b.name);
    const std::string message = agent::test::expected_message(b.cause, path());
    make(b);
    EXPECT_EQ(error_text(call("cmd_get_settings")), message);
    EXPECT_EQ(error_text(call("cmd_start")), message);
    EXPECT_EQ(call("cmd_status").value["running"], false);

    // The settings form replaces the file with what it sends over the defaults.
    CommandOutcome saved = call("cmd_save_settings", {{"settings", kForm}});
    EXPECT_TRUE(saved.ok) << saved.value;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside())));
    settings::AgentSettings s = settings::load_settings();
    EXPECT_EQ(s.workspace_id, "ws");
    EXPECT_EQ(s.idle_threshold_seconds, 120u);
    EXPECT_EQ(s.language, "fr");

    // So does a connection code, which pairs the agent again.
    make(b);
    CommandOutcome imported = call("cmd_import_connection_code", {{"code", code}});
    EXPECT_TRUE(imported.ok) << imported.value;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside())));
    s = settings::load_settings();
    EXPECT_EQ(s.api_base_url, "https://pelmitrax.example/api");
    EXPECT_EQ(s.workspace_id, kWorkspace);
    EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:secret");
    EXPECT_TRUE(call("cmd_get_settings").ok);
  }
}

}  // namespace
}  // namespace agent::commands
