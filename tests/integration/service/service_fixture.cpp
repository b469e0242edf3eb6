#include "service_fixture.h"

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
    bus_ = std::make_unique<agent::test::PrivateBus>(true);
    address_ = std::make_unique<agent::test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  void TearDown() override {
    address_.reset();
    bus_.reset();
  }

 private:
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
