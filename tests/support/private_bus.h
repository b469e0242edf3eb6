// A private D-Bus session bus for one test (and, on request, a Secret Service on it), so that
// agents started by concurrent tests never see each other's single-instance name.
#pragma once

#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::test {

// The password the Secret Service of a PrivateBus unlocks its login collection with.
inline constexpr const char* kTestKeyringPassword = "test-keyring-password";

class PrivateBus {
 public:
  // with_secret_service: also start gnome-keyring-daemon (secrets component, unlocked).
  explicit PrivateBus(bool with_secret_service = false);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // The environment changes a child needs to use this bus.
  EnvChanges env() const;
  // The Secret Service's process (-1 without one), for a test that makes it stall.
  pid_t secret_service_pid() const { return keyring_pid_; }

 private:
  TempDir dir_;
  pid_t daemon_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string address_;
};

// Stores `token` as the agent's bearer token in the Secret Service reached through `env`, the
// item a connection code import leaves.
ProcessResult store_agent_token(const EnvChanges& env, const std::string& token);

}  // namespace agent::test
