// Launches the real agent (under the caller's X display, on a private D-Bus bus, with fresh
// folders) and measures the time from exec to "setup.done" in its startup log. Once the main
// page has mounted (its "boot: ui mounted" front-end log line) and the mini-timer page has had
// time to load, it reads the resident and proportional memory of the agent and of every
// process below it (the web and network processes).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/proc_stats.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool file_has(const fs::path& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= text.size() &&
        line.compare(line.size() - text.size(), text.size(), text) == 0)
      return true;
  return false;
}

// "VmRSS" from /proc/PID/status and "Pss" from /proc/PID/smaps_rollup, in KiB.
std::pair<long, long> memory_kib(pid_t pid) {
  return {agent::bench::proc_kib(pid, "status", "VmRSS"),
          agent::bench::proc_kib(pid, "smaps_rollup", "Pss")};
}

void StartupToSetupDone(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (run under scripts/test-env)");
    return;
  }
  for (auto _ : state) {
    agent::test::TempDir home;
    agent::test::PrivateBus bus;
    agent::test::EnvChanges env = bus.env();
    env.insert_or_assign("HOME", std::optional<std::string>(home.path().string()));
    env.insert_or_assign("XDG_CONFIG_HOME", std::optional<std::string>((home / "config").string()));
    env.insert_or_assign("XDG_DATA_HOME", std::optional<std::string>((home / "data").string()));
    const fs::path log = home / "data/logs/startup.log";
    const fs::path frontend = home / "data/logs/frontend.log";

    auto begin = Clock::now();
    agent::test::Process agent({AGENT_BINARY}, env);
    while (!file_has(log, "setup.done")) {
      if (Clock::now() - begin > 30s) {
        state.SkipWithError("no setup.done within 30 s");
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());

    // Both pages load once set-up has run; the main page reports its mount.
    agent::test::wait_until([&] { return file_has(frontend, "boot: ui mounted"); }, 10s);
    std::this_thread::sleep_for(2s);
    auto [agent_rss, agent_pss] = memory_kib(agent.pid());
    long web_rss = 0, web_pss = 0;
    for (pid_t child : agent::bench::descendants(agent.pid())) {
      auto [rss, pss] = memory_kib(child);
      web_rss += rss;
      web_pss += pss;
    }
    state.counters["agent_rss_MiB"] = double(agent_rss) / 1024;
    state.counters["agent_pss_MiB"] = double(agent_pss) / 1024;
    state.counters["web_rss_MiB"] = double(web_rss) / 1024;
    state.counters["web_pss_MiB"] = double(web_pss) / 1024;
    agent.kill(SIGTERM);
    agent.wait(5s);
  }
}

BENCHMARK(StartupToSetupDone)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
