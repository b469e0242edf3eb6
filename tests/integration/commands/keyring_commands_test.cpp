// The token commands and the connection-code import through dispatch_command, against a real
// gnome-keyring on a private session bus (one per test process); an unreachable Secret
// Service in a child process, since libsecret keeps its connection for the process's life.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/tracking_wiring.h"
#include "commands/token_commands.h"
#include "core/agent_dirs.h"
#include "secrets/credentials.h"
#include "secrets/token_store.h"
#include "settings/settings.h"
#include "settings/settings_json.h"
#include "support/call_command.h"
#include "support/keyring_lock.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tracker/tracker.h"

namespace agent::commands {
namespace {

using nlohmann::json;
using test::call_command;
using test::error_text;

constexpr const char* kChildVariable = "AGENT_COMMANDS_TEST_CHILD";
bool in_child() { return std::getenv(kChildVariable) != nullptr; }

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (in_child()) return;
    bus_ = std::make_unique<agent::test::PrivateBus>(true);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<agent::test::PrivateBus> bus_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

const std::string kWorkspace = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kOtherWorkspace = "0190A1B2-0000-7000-8000-00000000000F";

std::string code(const std::string& workspace, const std::string& token = "pmxagent:secret",
                 const std::string& url = "https://pelmitrax.example/api") {
  return json{{"apiBaseUrl", url}, {"workspaceId", workspace}, {"token", token}}.dump();
}

class KeyringCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (in_child()) GTEST_SKIP();
    ASSERT_TRUE(call_command("cmd_clear_token").ok);
  }
  std::filesystem::path settings_file() const { return home_.config_dir() / "settings.json"; }
  std::filesystem::path startup_log() const { return home_.logs_dir() / "startup.log"; }
  bool has_token() {
    CommandOutcome out = call_command("cmd_has_token");
    EXPECT_TRUE(out.ok) << out.value;
    return out.value == json(true);
  }
  settings::AgentSettings with_defaults(std::optional<std::string> workspace) {
    settings::AgentSettings s = settings::default_settings();
    s.workspace_id = std::move(workspace);
    s.default_project_id = "p";
    s.default_task_id = "t";
    s.default_description = "d";
    s.default_billable = true;
    s.language = "en";
    return s;
  }
  agent::test::ScopedHome home_;
};

TEST_F(KeyringCommands, TokenCommandsStoreAnyTextAndClearTwice) {
  EXPECT_FALSE(has_token());
  for (std::string token : {std::string(""), std::string("  with blanks  ")}) {
    CommandOutcome set = call_command("cmd_set_token", {{"token", token}});
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_TRUE(set.value.is_null());
    EXPECT_TRUE(has_token());
    EXPECT_EQ(secrets::read_bearer_token(), token);
  }
  for (int i = 0; i < 2; ++i) {
    CommandOutcome clear = call_command("cmd_clear_token");
    EXPECT_TRUE(clear.ok);
    EXPECT_TRUE(clear.value.is_null());
  }
  EXPECT_FALSE(has_token());
}

// Stored, such a token would fail every later request with a bare "builder error".
TEST_F(KeyringCommands, ATokenNoHeaderCanCarryIsRefusedAndTheOldOneKept) {
  ASSERT_TRUE(call_command("cmd_set_token", {{"token", "pmxagent:old"}}).ok);
  for (std::string bad : {std::string("pmxagent:new\n"), std::string("pmxagent:\r\nX-Evil: 1"),
                          std::string("pmx\0agent", 9), std::string("pmxagent:\x7f")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text(call_command("cmd_set_token", {{"token", bad}})),
              commands::kTokenNotHeaderSafe);
  }
  EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:old");
  // A tab is a valid header value, and the token is still stored as given.
  ASSERT_TRUE(call_command("cmd_set_token", {{"token", "pmxagent:\tx"}}).ok);
  EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:\tx");
}

TEST_F(KeyringCommands, ClearingTheTokenLeavesTheSettings) {
  settings::save_settings_file(with_defaults(kWorkspace));
  const std::string before = agent::test::read_file(settings_file());
  ASSERT_TRUE(call_command("cmd_set_token", {{"token", "pmxagent:x"}}).ok);
  ASSERT_TRUE(call_command("cmd_clear_token").ok);
  EXPECT_EQ(agent::test::read_file(settings_file()), before);
  try {
    secrets::load_agent_credentials();
    ADD_FAILURE() << "credentials without a token";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "agent not paired (no bearer in keyring)");
  }
}

TEST_F(KeyringCommands, ImportStoresTokenThenSettingsThenLogs) {
  const std::string pasted =
      "\n  {\"apiBaseUrl\": \" http://127.0.0.1:8080/api// \", \"workspaceId\": \" " + kWorkspace +
      " \",\n \"token\": \"\\tpmxagent:abc \"}\n\n";
  CommandOutcome out = call_command("cmd_import_connection_code", {{"code", pasted}});
  ASSERT_TRUE(out.ok) << out.value;
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:abc");
  settings::AgentSettings s = settings::load_settings();
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8080/api");
  EXPECT_EQ(s.workspace_id, kWorkspace);
  auto lines = agent::test::read_lines(startup_log());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" connection_code.imported")) << lines.back();

  secrets::AgentCredentials c = secrets::load_agent_credentials();
  EXPECT_EQ(c.bearer_token, "pmxagent:abc");
  EXPECT_EQ(c.workspace_id, kWorkspace);
}

TEST_F(KeyringCommands, WorkspaceChangeClearsTheDefaults) {
  struct Case {
    std::optional<std::string> stored;
    std::string imported;
    bool cleared;
  } cases[] = {
      {kWorkspace, kWorkspace, false},
      {kWorkspace, kOtherWorkspace, true},
      {kWorkspace, "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B", true},  // case counts
      {std::nullopt, kWorkspace, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)") + " -> " + c.imported);
    settings::save_settings_file(with_defaults(c.stored));
    ASSERT_TRUE(call_command("cmd_import_connection_code", {{"code", code(c.imported)}}).ok);
    settings::AgentSettings expected = with_defaults(c.imported);
    expected.api_base_url = "https://pelmitrax.example/api";
    if (c.cleared) {
      expected.default_project_id.reset();
      expected.default_task_id.reset();
      expected.default_description.reset();
    }
    EXPECT_EQ(agent::test::read_file(settings_file()), settings::format_settings_file(expected));
  }
}

TEST_F(KeyringCommands, RefusedCodesChangeNothing) {
  settings::save_settings_file(with_defaults(kWorkspace));
  ASSERT_TRUE(call_command("cmd_set_token", {{"token", "pmxagent:old"}}).ok);
  const std::string before = agent::test::read_file(settings_file());
  for (const std::string& bad :
       {std::string("  "), std::string("[]"), std::string("{}"), code(kOtherWorkspace, "pmxagent:"),
        code("{" + kOtherWorkspace + "}"), code(kOtherWorkspace, "pmxagent:new", "HTTPS://h/api"),
        code(kOtherWorkspace, "pmxagent:new", "https://h/API"),
        code(kOtherWorkspace, "pmxagent:new\nline")}) {
    SCOPED_TRACE(bad);
    CommandOutcome out = call_command("cmd_import_connection_code", {{"code", bad}});
    EXPECT_FALSE(out.ok);
  }
  EXPECT_EQ(agent::test::read_file(settings_file()), before);
  EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:old");
  EXPECT_FALSE(std::filesystem::exists(startup_log()));
}

TEST_F(KeyringCommands, ASettingsFailureKeepsTheNewToken) {
  // A plain file where the configuration folder belongs.
  std::filesystem::create_directories(home_.config_dir().parent_path());
  agent::test::write_file(home_.config_dir(), "");
  CommandOutcome out = call_command("cmd_import_connection_code", {{"code", code(kWorkspace)}});
  EXPECT_EQ(error_text(out), "creating " + display_path(home_.config_dir()));
  EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:secret");
  EXPECT_FALSE(std::filesystem::exists(startup_log()));
}

TEST_F(KeyringCommands, AnImportReplacesAnUnreadableSettingsFileAndKeepsItBeside) {
  std::filesystem::create_directories(home_.config_dir());
  agent::test::write_file(settings_file(), "\xEF\xBB\xBF\xEF\xBB\xBF{}");
  CommandOutcome out = call_command("cmd_import_connection_code", {{"code", code(kWorkspace)}});
  EXPECT_TRUE(out.ok) << out.value;
  EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:secret");
  EXPECT_EQ(settings::load_settings().workspace_id, kWorkspace);
  EXPECT_EQ(agent::test::read_file(home_.config_dir() / "settings.json.unreadable"),
            "\xEF\xBB\xBF\xEF\xBB\xBF{}");
  EXPECT_NE(agent::test::read_file(startup_log()).find("connection_code.imported"),
            std::string::npos);
}

// The login collection locked under a paired agent, as a keyring daemon brought back by D-Bus
// activation leaves it: every command that needs the token says the keyring is locked, none
// answers "not paired", false or success, and the token is still there once it is unlocked.
// This program's keyring is its own, so locking it disturbs no other test.
TEST_F(KeyringCommands, ALockedKeyringIsLockedForEveryCommandAndKeepsTheToken) {
  settings::save_settings_file(with_defaults(kWorkspace));
  ASSERT_TRUE(call_command("cmd_set_token", {{"token", "pmxagent:kept"}}).ok);
  const std::string before = agent::test::read_file(settings_file());
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  agent::test::lock_login_keyring(bus);
  tracker::AppState state = app::make_app_state(tracker::init_tracker());
  const std::string locked = secrets::kKeyringLocked;
  const struct {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"cmd_has_token", json::object(), locked},
      {"cmd_clear_token", json::object(), locked},
      {"cmd_start", json::object(), locked},
      {"cmd_timer_status", json::object(), locked},
      {"cmd_today_tracked_seconds", json::object(), locked},
      // The page sees a failed write's own message; the locked keyring is beneath it.
      {"cmd_set_token", {{"token", "pmxagent:new"}}, "storing token in keyring"},
      {"cmd_import_connection_code",
       {{"code", code(kOtherWorkspace, "pmxagent:new")}},
       "could not store the token: storing token in keyring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error_text(call_command(c.command, c.args, state)), c.error);
  }
  EXPECT_EQ(call_command("cmd_status", json::object(), state).value["running"], false);
  agent::test::unlock_login_keyring(bus);
  EXPECT_EQ(secrets::read_bearer_token(), "pmxagent:kept");
  EXPECT_EQ(agent::test::read_file(settings_file()), before);
}

// The child's checks, registered only in the child (where the session bus address leads
// nowhere), so a normal run lists no skipped test.
class ChildChecks : public ::testing::Test {
  void TestBody() override {
    EXPECT_EQ(error_text(call_command("cmd_import_connection_code", {{"code", code(kWorkspace)}})),
              "could not store the token: opening keyring entry");
    EXPECT_EQ(error_text(call_command("cmd_set_token", {{"token", "t"}})), "opening keyring entry");
    EXPECT_EQ(error_text(call_command("cmd_has_token")), "opening keyring entry");
    EXPECT_EQ(error_text(call_command("cmd_clear_token")), "opening keyring entry");
  }
};
const bool kChildRegistered =
    in_child() &&
    ::testing::RegisterTest("NoSecretServiceChild", "Checks", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new ChildChecks; });

TEST(NoSecretService, ImportFailsAndLeavesSettingsUnchanged) {
  if (in_child()) GTEST_SKIP();
  agent::test::TempDir home;
  auto config = home.path() / "config" / "desktop-agent";
  std::filesystem::create_directories(config);
  const std::string stored =
      R"({"api_base_url": "u", "idle_threshold_seconds": 1, "capture_interval_seconds": 1, "autostart": false})";
  agent::test::write_file(config / "settings.json", stored);
  auto r =
      agent::test::run_process({"/proc/self/exe", "--gtest_filter=NoSecretServiceChild.Checks"},
                               {{kChildVariable, "1"},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                {"HOME", home.path().string()},
                                {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                {"XDG_DATA_HOME", (home.path() / "data").string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(agent::test::read_file(config / "settings.json"), stored);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "logs" / "startup.log"));
}

}  // namespace
}  // namespace agent::commands
