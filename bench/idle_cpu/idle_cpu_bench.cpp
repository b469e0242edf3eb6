// Launches the real agent (under the caller's X display, on a private D-Bus bus, with fresh
// folders, so not paired), waits until the main page has mounted and both pages have settled,
// then measures the CPU time the agent and the processes below it (web and network) spend over
// IDLE_CPU_SECONDS (60 by default) while the pages keep polling. CPU comes from the utime and
// stime ticks of /proc/PID/stat, so it is less sensitive to other load than wall time.
// IDLE_CPU_AGENT names another agent binary (a copy of an older build, to compare two).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A /proc read of a process that ends while it is read throws; such a read counts as none.
template <typename F>
auto quietly(F read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    return {};
  }
}

// The processes below `root` (the web and network processes), found again until a scan of
// /proc gets through without one of its processes ending under it.
std::vector<pid_t> children_of(pid_t root) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    try {
      return agent::bench::descendants(root);
    } catch (const std::exception&) {
    }
  }
  return {};
}

// CPU seconds of each of `pids` still running, by pid.
std::map<pid_t, double> cpu_by_pid(const std::vector<pid_t>& pids) {
  std::map<pid_t, double> by_pid;
  for (pid_t pid : pids)
    if (auto t = quietly([&] { return agent::bench::cpu_time(pid); })) by_pid[pid] = t->total();
  return by_pid;
}

// What the processes below the agent spent between two readings: one that ended in between
// is left out (its last figures are gone), one that started counts in full.
double children_spent(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double total = 0;
  for (auto [pid, seconds] : after) {
    auto it = before.find(pid);
    total += seconds - (it == before.end() ? 0 : it->second);
  }
  return total;
}

int idle_seconds() {
  const char* text = std::getenv("IDLE_CPU_SECONDS");
  int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

std::string agent_binary() {
  const char* path = std::getenv("IDLE_CPU_AGENT");
  return path && *path ? path : AGENT_BINARY;
}

void IdleCpu(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (run under scripts/test-env)");
    return;
  }
  const int seconds = idle_seconds();
  for (auto _ : state) {
    agent::test::TempDir home;
    agent::test::PrivateBus bus;
    agent::test::EnvChanges env = bus.env();
    env.insert_or_assign("HOME", std::optional<std::string>(home.path().string()));
    env.insert_or_assign("XDG_CONFIG_HOME", std::optional<std::string>((home / "config").string()));
    env.insert_or_assign("XDG_DATA_HOME", std::optional<std::string>((home / "data").string()));
    const fs::path frontend = home / "data/logs/frontend.log";

    agent::test::Process agent({agent_binary()}, env);
    if (!agent::test::wait_until([&] { return file_has(frontend, "boot: ui mounted"); }, 30s)) {
      state.SkipWithError("the main page did not mount within 30 s");
      return;
    }
    // Start-up work (JIT, first layout, the first poll answers) is left out.
    std::this_thread::sleep_for(5s);
    auto agent_before = quietly([&] { return agent::bench::cpu_time(agent.pid()); });
    auto web_before = cpu_by_pid(children_of(agent.pid()));
    auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto agent_after = quietly([&] { return agent::bench::cpu_time(agent.pid()); });
    auto web_after = cpu_by_pid(children_of(agent.pid()));
    if (!agent.running()) {
      // Said as it is: its web processes went with it, which is not the failure.
      const agent::test::ProcessResult ended = agent.wait(1s);
      const std::string how = ended.signal ? "signal " + std::to_string(ended.signal)
                                           : "exit code " + std::to_string(ended.exit_code);
      state.SkipWithError(("the agent ended during the run (" + how + ")").c_str());
      return;
    }
    if (web_after.empty()) {
      state.SkipWithError("no web process below the agent at the end of the run");
      return;
    }
    double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(wall);
    if (!agent_before || !agent_after) {
      state.SkipWithError("the agent ended during the run");
      return;
    }
    state.counters["agent_cpu_pct"] = 100 * (agent_after->total() - agent_before->total()) / wall;
    state.counters["agent_user_s"] = agent_after->user - agent_before->user;
    state.counters["agent_sys_s"] = agent_after->sys - agent_before->sys;
    state.counters["web_cpu_pct"] = 100 * children_spent(web_before, web_after) / wall;
    state.counters["web_processes"] = double(web_after.size());
    agent.kill(SIGTERM);
    agent.wait(5s);
  }
}

BENCHMARK(IdleCpu)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
