#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/tracking_wiring.h"
#include "secrets/token_store.h"
#include "settings/settings.h"
#include "support/private_bus.h"
#include "tracker/tracking_commands.h"
#include "tracking_fixture.h"

namespace agent::tracker::testing {
namespace {

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<test::PrivateBus>(true);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<test::PrivateBus> bus_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

std::string command_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class CmdStart : public TrackerFixture {
 protected:
  void SetUp() override { secrets::delete_token(); }
  void TearDown() override { cmd_stop(app_); }

  test::ScopedHome home_;
  AppState app_ = app::make_app_state(tracker_);
};

TEST_F(CmdStart, RefusesWithTheTextOfWhatIsMissing) {
  EXPECT_EQ(command_error([&] { cmd_start(app_); }),
            "no token configured \xE2\x80\x94 set one in Settings first");

  secrets::store_token("pmxagent:abc");
  settings::save_settings_file(settings::default_settings());
  EXPECT_EQ(command_error([&] { cmd_start(app_); }),
            "workspace_id not configured \xE2\x80\x94 pair the agent first");

  test::write_file(home_.config_dir() / "settings.json", "{ not json");
  std::string load_error = command_error([] { settings::load_settings(); });
  ASSERT_NE(load_error, "(no error)");
  EXPECT_EQ(command_error([&] { cmd_start(app_); }), load_error);
  EXPECT_EQ(cmd_status(app_)["running"], false);
  EXPECT_FALSE(*tracker_.active);
}

TEST_F(CmdStart, StartsWithTheStoredSettingsAndTokenAndStopEndsTheRun) {
  settings::AgentSettings s = settings::default_settings();
  s.api_base_url = "http://127.0.0.1:9/api";
  s.workspace_id = "0190a8c4-0000-7000-8000-000000000001";
  s.default_project_id = "proj";
  s.default_billable = true;
  settings::save_settings_file(s);
  secrets::store_token("pmxagent:abc");

  EXPECT_EQ(cmd_start(app_), nullptr);
  nlohmann::ordered_json status = cmd_status(app_);
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["started_at"].is_string());
  {
    auto state = tracker_.state->lock();
    EXPECT_EQ(state->workspace_id, s.workspace_id);
    EXPECT_EQ(state->assignment.project_id, "proj");
    EXPECT_TRUE(state->assignment.billable);
    ASSERT_TRUE(state->sync);
    EXPECT_EQ(state->sync->token, "pmxagent:abc");
    EXPECT_EQ(state->sync->api_base_url, "http://127.0.0.1:9/api");
  }
  EXPECT_EQ(cmd_stop(app_), nullptr);
  status = cmd_status(app_);
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(status["started_at"].is_null());
  EXPECT_FALSE(tracker_.state->lock()->sampling_task);
}

}  // namespace
}  // namespace agent::tracker::testing
