// Test doubles on a private session bus: a StatusNotifierWatcher (the tray host side, so that
// a tray icon registers as on a desktop), a notification server that records Notify calls,
// and a dbusmenu client that reads and clicks a tray menu. Each double runs its own GLib
// main loop on a thread of its own. Test code only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace agent::test {

class BusThread;

// Owns org.kde.StatusNotifierWatcher and records every registered item.
class FakeTrayHost {
 public:
  explicit FakeTrayHost(const std::string& bus_address);
  ~FakeTrayHost();

  struct Item {
    std::string bus_name;     // the registering connection
    std::string object_path;  // the item's object
  };
  std::vector<Item> items();

 private:
  std::shared_ptr<std::vector<Item>> items_holder_;
  std::unique_ptr<BusThread> bus_;
};

// Owns org.freedesktop.Notifications and records Notify calls.
class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(const std::string& bus_address);
  ~FakeNotificationServer();

  struct Notification {
    std::string app_name, summary, body;
  };
  std::vector<Notification> notifications();

 private:
  std::shared_ptr<std::vector<Notification>> list_holder_;
  std::unique_ptr<BusThread> bus_;
};

struct MenuEntry {
  int id = 0;
  std::string label;
};

// The menu object path of a StatusNotifierItem ("Menu" property).
std::string tray_menu_path(const std::string& bus_address, const FakeTrayHost::Item& item);
// The top-level entries of a com.canonical.dbusmenu menu.
std::vector<MenuEntry> dbusmenu_entries(const std::string& bus_address, const std::string& bus_name,
                                        const std::string& menu_path);
// Sends the "clicked" event for one entry, as a desktop's tray does.
void dbusmenu_click(const std::string& bus_address, const std::string& bus_name,
                    const std::string& menu_path, int id);

}  // namespace agent::test
