// Locks and unlocks the login collection of a test's own gnome-keyring over D-Bus, as a
// session restart or the desktop's "Lock" leaves it. Only for a keyring no other test uses: a
// PrivateBus with a Secret Service, or the one a test program starts for itself.
#pragma once

#include <string>

namespace agent::test {

// Throws std::runtime_error when the Secret Service refuses or does not answer.
void lock_login_keyring(const std::string& bus_address);
// With the password PrivateBus gives the collection; no prompt is involved.
void unlock_login_keyring(const std::string& bus_address);
// The collection's Locked property.
bool login_keyring_locked(const std::string& bus_address);

}  // namespace agent::test
