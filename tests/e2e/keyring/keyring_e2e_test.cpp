// The real agent, paired, while the login collection of its Secret Service is locked under it,
// as a keyring daemon brought back by D-Bus activation leaves it. The test has its own bus and
// gnome-keyring, so locking it disturbs no other test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fake_service/fake_service.h"
#include "secrets/token_store.h"
#include "support/keyring_lock.h"
#include "support/pairing.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace agent::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(LockedKeyringE2E, PageCommandsSayTheKeyringIsLockedAndTheTokenOutlivesThem) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/test-env)";
  fake::FakeService service;
  TempDir home;
  PrivateBus bus(true);
  EnvChanges env = bus.env();
  env["HOME"] = home.path().string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["PELMITRAX_TEST_AUTOMATION"] = std::string("1");
  write_file(home / "config/desktop-agent/settings.json",
             paired_settings(service.base_url(), "0190d5a2-0000-7000-8000-000000000001").dump(2));
  ProcessResult stored = store_agent_token(env, "pmx_test_token");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;

  WebDriver driver(env);
  driver.start_session(AGENT_BINARY, {"--automation", "--minimised"});
  std::string main;
  ASSERT_TRUE(wait_until([&] { return !(main = driver.window_with_title("Pelmitrax")).empty(); }));
  driver.switch_to(main);
  ASSERT_EQ(driver.invoke("cmd_has_token"), json({{"ok", true}}));

  lock_login_keyring(bus.address());
  const json locked = {{"error", secrets::kKeyringLocked}};
  for (const char* command :
       {"cmd_has_token", "cmd_start", "cmd_timer_status", "cmd_clear_token"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(driver.invoke(command), locked);
  }
  EXPECT_EQ(driver.invoke("cmd_status").at("ok").at("running"), false);

  // Unlocked again, the token the clear could not delete is there and a run starts with it.
  unlock_login_keyring(bus.address());
  EXPECT_EQ(driver.invoke("cmd_has_token"), json({{"ok", true}}));
  EXPECT_EQ(driver.invoke("cmd_start"), json({{"ok", nullptr}}));
  EXPECT_EQ(driver.invoke("cmd_status").at("ok").at("running"), true);
  EXPECT_EQ(driver.invoke("cmd_stop"), json({{"ok", nullptr}}));
  driver.end_session();
}

}  // namespace
}  // namespace agent::test
