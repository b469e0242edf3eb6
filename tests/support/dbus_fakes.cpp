#include "support/dbus_fakes.h"

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace agent::test {

// A connection to the bus with one exported object and an owned name, served on a thread.
class BusThread {
 public:
  using MethodHandler = std::function<GVariant*(const std::string& sender,
                                                const std::string& method, GVariant* params)>;
  using PropertyHandler = std::function<GVariant*(const std::string& property)>;

  BusThread(const std::string& address, const std::string& name, const std::string& path,
            const std::string& introspection, MethodHandler methods, PropertyHandler properties)
      : methods_(std::move(methods)), properties_(std::move(properties)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::string error;
    thread_ = std::thread([&, address, name, path, introspection] {
      g_main_context_push_thread_default(context_);
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (conn_) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), &err);
        if (node) {
          static const GDBusInterfaceVTable vtable = {
              +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                  const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer d) {
                auto* self = static_cast<BusThread*>(d);
                GVariant* out = self->methods_(sender ? sender : "", method, params);
                g_dbus_method_invocation_return_value(inv, out);
              },
              +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                  GError**, gpointer d) -> GVariant* {
                return static_cast<BusThread*>(d)->properties_(prop);
              },
              nullptr,
              {}};
          g_dbus_connection_register_object(conn_, path.c_str(), node->interfaces[0], &vtable, this,
                                            nullptr, &err);
          g_dbus_node_info_unref(node);
          GVariant* r = g_dbus_connection_call_sync(
              conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
          if (r) g_variant_unref(r);
        }
      }
      // The constructor's locals are gone once it has been told; only `failed` is read after.
      const bool failed = err != nullptr;
      {
        std::lock_guard l(m);
        if (err) {
          error = err->message;
          g_error_free(err);
        }
        ready = true;
      }
      cv.notify_one();
      if (!failed) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
    if (!error.empty()) {
      l.unlock();
      thread_.join();
      throw std::runtime_error("bus double " + name + ": " + error);
    }
  }

  ~BusThread() {
    g_main_context_invoke(
        context_,
        +[](gpointer d) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(d));
          return G_SOURCE_REMOVE;
        },
        loop_);
    if (thread_.joinable()) thread_.join();
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::mutex mutex;

 private:
  MethodHandler methods_;
  PropertyHandler properties_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
};

namespace {

const char kWatcherXml[] = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

const char kNotificationsXml[] = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

GDBusConnection* connect(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    std::string msg = err->message;
    g_error_free(err);
    throw std::runtime_error("connecting to the test bus: " + msg);
  }
  return c;
}

GVariant* call(const std::string& address, const std::string& dest, const std::string& path,
               const std::string& iface, const std::string& method, GVariant* params,
               const GVariantType* reply) {
  GDBusConnection* c = connect(address);
  GError* err = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                                  params, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(c);
  if (!r) {
    std::string msg = err->message;
    g_error_free(err);
    throw std::runtime_error(method + " failed: " + msg);
  }
  return r;
}

}  // namespace

FakeTrayHost::FakeTrayHost(const std::string& bus_address) {
  auto items = std::make_shared<std::vector<Item>>();
  items_holder_ = items;
  bus_ = std::make_unique<BusThread>(
      bus_address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
      [this, items](const std::string& sender, const std::string& method,
                    GVariant* params) -> GVariant* {
        if (method == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          Item item;
          std::string s = service ? service : "";
          // An item registers either by object path (its bus name is the sender) or by name.
          if (!s.empty() && s[0] == '/') {
            item = {sender, s};
          } else {
            item = {s, "/StatusNotifierItem"};
          }
          std::lock_guard l(bus_->mutex);
          items->push_back(item);
        }
        return nullptr;
      },
      [](const std::string& prop) -> GVariant* {
        if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (prop == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
      });
}

FakeTrayHost::~FakeTrayHost() = default;

std::vector<FakeTrayHost::Item> FakeTrayHost::items() {
  std::lock_guard l(bus_->mutex);
  return *items_holder_;
}

FakeNotificationServer::FakeNotificationServer(const std::string& bus_address) {
  auto list = std::make_shared<std::vector<Notification>>();
  list_holder_ = list;
  bus_ = std::make_unique<BusThread>(
      bus_address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      kNotificationsXml,
      [this, list](const std::string&, const std::string& method, GVariant* params) -> GVariant* {
        if (method == "Notify") {
          const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                        nullptr, nullptr, nullptr);
          std::lock_guard l(bus_->mutex);
          list->push_back({app ? app : "", summary ? summary : "", body ? body : ""});
          return g_variant_new("(u)", guint32(list->size()));
        }
        if (method == "GetCapabilities") {
          const gchar* caps[] = {"body", nullptr};
          return g_variant_new("(^as)", caps);
        }
        if (method == "GetServerInformation")
          return g_variant_new("(ssss)", "fake-notifications", "pelmitrax-tests", "1.0", "1.2");
        return nullptr;
      },
      [](const std::string&) -> GVariant* { return nullptr; });
}

FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifications() {
  std::lock_guard l(bus_->mutex);
  return *list_holder_;
}

std::string tray_menu_path(const std::string& bus_address, const FakeTrayHost::Item& item) {
  GVariant* r =
      call(bus_address, item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string path = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return path;
}

std::vector<MenuEntry> dbusmenu_entries(const std::string& bus_address, const std::string& bus_name,
                                        const std::string& menu_path) {
  GVariant* r = call(bus_address, bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                     G_VARIANT_TYPE("(u(ia{sv}av))"));
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

void dbusmenu_click(const std::string& bus_address, const std::string& bus_name,
                    const std::string& menu_path, int id) {
  GVariant* r = call(bus_address, bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  g_variant_unref(r);
}

}  // namespace agent::test
