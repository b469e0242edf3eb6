#include "support/agent_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <system_error>

namespace agent::test {

EnvChanges agent_home_env(const PrivateBus& bus, const TempDir& home, const std::string& display) {
  EnvChanges e = bus.env();
  e.insert_or_assign("HOME", home.path().string());
  e.insert_or_assign("XDG_CONFIG_HOME", (home / "config").string());
  e.insert_or_assign("XDG_DATA_HOME", (home / "data").string());
  e.insert_or_assign("DISPLAY", display);
  return e;
}

ProcessResult pair_agent(const TempDir& home, const nlohmann::json& settings, const EnvChanges& env,
                         const std::string& token) {
  write_file(home / "config/desktop-agent/settings.json", settings.dump(2));
  return store_agent_token(env, token);
}

TrayMenu wait_for_tray_menu(FakeTrayHost& host, const std::string& bus_address,
                            const std::vector<std::string>& labels,
                            std::chrono::milliseconds timeout, std::set<std::string>* seen) {
  TrayMenu m;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& item : host.items()) {
          if (seen && seen->count(item.bus_name)) continue;
          m.bus_name = item.bus_name;
          m.path = tray_menu_path(bus_address, item);
          for (const auto& e : dbusmenu_entries(bus_address, m.bus_name, m.path))
            m.ids[e.label] = e.id;
          if (std::all_of(labels.begin(), labels.end(),
                          [&](const std::string& l) { return m.ids.count(l) > 0; })) {
            if (seen) seen->insert(item.bus_name);
            return true;
          }
        }
        return false;
      },
      timeout));
  return m;
}

void click_tray_entry(const std::string& bus_address, const TrayMenu& menu,
                      const std::string& label) {
  ASSERT_TRUE(menu.ids.count(label)) << label;
  dbusmenu_click(bus_address, menu.bus_name, menu.path, menu.ids.at(label));
}

std::vector<pid_t> agent_pids(const std::string& binary, const std::filesystem::path& home) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    try {
      std::string cmdline = read_file(entry.path() / "cmdline");
      std::string environ = read_file(entry.path() / "environ");
      if (cmdline.substr(0, cmdline.find('\0')) == binary &&
          environ.find("HOME=" + home.string() + '\0') != std::string::npos)
        pids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    } catch (const std::exception&) {
    }
  }
  return pids;
}

}  // namespace agent::test
