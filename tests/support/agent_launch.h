// What the end-to-end tests share to start the real agent in a throwaway home: its
// environment, its pairing, its tray menu, and finding its processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/dbus_fakes.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::test {

// The agent's environment: `bus`, its home and XDG folders inside `home`, the X server
// `display`. Callers add what their test needs on top.
EnvChanges agent_home_env(const PrivateBus& bus, const TempDir& home, const std::string& display);

// Writes `settings` as the agent's settings.json under `home` and stores `token` in the Secret
// Service reached through `env`: what a connection code leaves. The token store's result is
// the caller's to check.
ProcessResult pair_agent(const TempDir& home, const nlohmann::json& settings, const EnvChanges& env,
                         const std::string& token);

// An agent's tray menu: its item's connection, menu object and entry ids by label.
struct TrayMenu {
  std::string bus_name, path;
  std::map<std::string, int> ids;
};

// Waits for a registered tray item whose menu holds every one of `labels`. With `seen`, items
// already in it are passed over and the one found is added: the newest agent's menu, while
// the items of agents that died stay registered.
TrayMenu wait_for_tray_menu(FakeTrayHost& host, const std::string& bus_address,
                            const std::vector<std::string>& labels,
                            std::chrono::milliseconds timeout,
                            std::set<std::string>* seen = nullptr);

// Clicks the entry `label` of `menu`, as a desktop's tray does.
void click_tray_entry(const std::string& bus_address, const TrayMenu& menu,
                      const std::string& label);

// The processes running `binary` with `home` as their HOME: the agents of one test, whoever
// started them.
std::vector<pid_t> agent_pids(const std::string& binary, const std::filesystem::path& home);

}  // namespace agent::test
