// Every service command asks for credentials first and sends nothing without them.
#include "secrets/token_store.h"
#include "service/list_entries.h"
#include "service/running_timer.h"
#include "service/timer_commands.h"
#include "service/today_total.h"
#include "service_fixture.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

namespace agent::service::test {
namespace {

class NotPaired : public ServiceCommandTest {
 protected:
  struct Command {
    const char* name;
    std::function<void()> call;
  };
  static std::vector<Command> commands() {
    return {
        {"timer start", [] { cmd_timer_start("x"); }},
        {"timer stop", [] { cmd_timer_stop(); }},
        {"timer status", [] { cmd_timer_status(); }},
        {"timer description", [] { cmd_timer_update_description("e1", "x"); }},
        {"today", [] { cmd_today_tracked_seconds(); }},
        {"projects", [] { cmd_list_projects(); }},
        {"tasks", [] { cmd_list_tasks("p1"); }},
    };
  }
};

TEST_F(NotPaired, WithoutATokenEveryCommandSaysSo) {
  // No token and no workspace: the token is tested first.
  for (const auto& c : commands()) {
    EXPECT_EQ(error_of(c.call), "agent not paired (no bearer in keyring)") << c.name;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(NotPaired, WithoutAWorkspaceEveryCommandSaysSo) {
  auto s = settings::default_settings();
  s.api_base_url = service.base_url();
  settings::save_settings_file(s);
  secrets::store_token("tok-1");
  for (const auto& c : commands()) {
    EXPECT_EQ(error_of(c.call), "agent not paired (no workspace_id in settings)") << c.name;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(NotPaired, AnUnreadableSettingsFileFailsWithItsMessage) {
  secrets::store_token("tok-1");
  agent::test::write_file(home.config_dir() / "settings.json", "{not json");
  const std::string expected = "parsing " + (home.config_dir() / "settings.json").string() +
                               ": syntax error at line 1 column 3";
  for (const auto& c : commands()) EXPECT_EQ(error_of(c.call), expected) << c.name;
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace agent::service::test
