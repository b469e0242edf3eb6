#include "service_fixture.h"

#include <filesystem>
#include <memory>

#include "core/error.h"
#include "secrets/token_store.h"
#include "settings/settings.h"
#include "support/private_bus.h"

namespace agent::service::test {
namespace {

class SecretServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // gnome-keyring-daemon keeps its control socket under XDG_RUNTIME_DIR; a shared one lets
    // the keyrings of test programs running side by side find and replace each other.
    runtime_dir_ = std::make_unique<agent::test::TempDir>();
    std::filesystem::permissions(runtime_dir_->path(), std::filesystem::perms::owner_all);
    runtime_env_ =
        std::make_unique<agent::test::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_->path().string());
    bus_ = std::make_unique<agent::test::PrivateBus>(true);
    address_ =
        std::make_unique<agent::test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  void TearDown() override {
    address_.reset();
    bus_.reset();
    runtime_env_.reset();
    runtime_dir_.reset();
  }

 private:
  std::unique_ptr<agent::test::TempDir> runtime_dir_;
  std::unique_ptr<agent::test::ScopedEnv> runtime_env_;
  std::unique_ptr<agent::test::PrivateBus> bus_;
  std::unique_ptr<agent::test::ScopedEnv> address_;
};

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);

}  // namespace

ServiceCommandTest::ServiceCommandTest() { secrets::delete_token(); }

void ServiceCommandTest::pair(const std::string& base_url, const std::string& workspace_id,
                              const std::string& token, bool billable) {
  auto s = settings::default_settings();
  s.api_base_url = base_url;
  s.workspace_id = workspace_id;
  s.default_billable = billable;
  settings::save_settings_file(s);
  secrets::store_token(token);
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an agent::Error: " << e.what();
    return "";
  }
  ADD_FAILURE() << "the call did not fail";
  return "";
}

}  // namespace agent::service::test
