#include "support/keyring_lock.h"

#include <gio/gio.h>

#include <memory>
#include <stdexcept>

#include "support/private_bus.h"

namespace agent::test {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
constexpr int kTimeoutMs = 20000;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Reply = std::unique_ptr<GVariant, VariantUnref>;

[[noreturn]] void fail(const char* what, GError* error) {
  std::string message = std::string(what) + ": " + (error ? error->message : "no answer");
  if (error) g_error_free(error);
  throw std::runtime_error(message);
}

// A connection of its own: a Secret Service session belongs to the connection that opened it.
Connection connect(const std::string& address) {
  GError* error = nullptr;
  Connection c(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!c) fail("connecting to the test bus", error);
  return c;
}

Reply call(GDBusConnection* c, const char* path, const char* interface, const char* method,
           GVariant* args, const char* what) {
  GError* error = nullptr;
  Reply reply(g_dbus_connection_call_sync(c, kSecrets, path, interface, method, args, nullptr,
                                          G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error));
  if (!reply) fail(what, error);
  return reply;
}

}  // namespace

void lock_login_keyring(const std::string& bus_address) {
  Connection c = connect(bus_address);
  const gchar* paths[] = {kLogin, nullptr};
  Reply reply = call(c.get(), kServicePath, "org.freedesktop.Secret.Service", "Lock",
                     g_variant_new("(^ao)", paths), "locking the login keyring");
  if (!login_keyring_locked(bus_address))
    throw std::runtime_error("the login keyring is still unlocked");
}

void unlock_login_keyring(const std::string& bus_address) {
  Connection c = connect(bus_address);
  Reply session =
      call(c.get(), kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
           g_variant_new("(sv)", "plain", g_variant_new_string("")), "opening a plain session");
  const gchar* session_path = nullptr;
  g_variant_get(session.get(), "(v&o)", nullptr, &session_path);
  GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  // The daemon took its standard input whole as the password, the line feed included.
  const std::string typed = std::string(kTestKeyringPassword) + "\n";
  GVariant* password =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, typed.data(), typed.size(), 1);
  call(c.get(), kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
       "UnlockWithMasterPassword",
       g_variant_new("(o(o@ay@ays))", kLogin, session_path, no_parameters, password, "text/plain"),
       "unlocking the login keyring");
  if (login_keyring_locked(bus_address))
    throw std::runtime_error("the login keyring is still locked");
}

bool login_keyring_locked(const std::string& bus_address) {
  Connection c = connect(bus_address);
  Reply reply = call(c.get(), kLogin, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                     "reading the login keyring's Locked property");
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  const bool locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  return locked;
}

}  // namespace agent::test
