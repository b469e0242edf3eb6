// Launches the real agent (under the caller's X display, on a private D-Bus bus, with fresh
// folders) and measures the time from exec to "setup.done" in its startup log. Once the main
// page has mounted (its "boot: ui mounted" front-end log line) and the mini-timer page has had
// time to load, it reads the resident and proportional memory of the agent and of every
// process below it (the web and network processes).
//
// IdleFootprint then holds the agent and, as its reference, webview_floor (one GTK window, one
// WebKit view, a static page) side by side in the same way: started alike, left to settle alike,
// then their memory and the CPU they and their web processes spend over an idle stretch.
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

// Time left after the ready signal for the rest to load (the mini-timer page, the tray).
constexpr auto kSettle = 2s;
// Before the idle stretch: the web processes keep compiling and collecting for some seconds
// after the pages load, which is start-up, not idling.
constexpr auto kIdleSettle = 10s;
// The idle stretch whose CPU is counted; /proc counts in 10 ms ticks.
constexpr auto kIdleStretch = 30s;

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

// Fresh HOME and XDG folders and a private session bus, the same for the agent and the floor.
struct Session {
  agent::test::TempDir home;
  agent::test::PrivateBus bus;
  agent::test::EnvChanges env() const {
    agent::test::EnvChanges env = bus.env();
    env.insert_or_assign("HOME", std::optional<std::string>(home.path().string()));
    env.insert_or_assign("XDG_CONFIG_HOME", std::optional<std::string>((home / "config").string()));
    env.insert_or_assign("XDG_DATA_HOME", std::optional<std::string>((home / "data").string()));
    return env;
  }
  fs::path startup_log() const { return home / "data/logs/startup.log"; }
  fs::path frontend_log() const { return home / "data/logs/frontend.log"; }
};

struct Memory {
  long own_rss = 0, own_pss = 0, web_rss = 0, web_pss = 0;  // KiB
};

Memory memory_of(pid_t root) {
  Memory m;
  std::tie(m.own_rss, m.own_pss) = memory_kib(root);
  for (pid_t child : agent::bench::descendants(root)) {
    auto [rss, pss] = memory_kib(child);
    m.web_rss += rss;
    m.web_pss += pss;
  }
  return m;
}

void set_memory_counters(benchmark::State& state, const std::string& who, const Memory& m) {
  state.counters[who + "_rss_MiB"] = double(m.own_rss) / 1024;
  state.counters[who + "_pss_MiB"] = double(m.own_pss) / 1024;
  state.counters["web_rss_MiB"] = double(m.web_rss) / 1024;
  state.counters["web_pss_MiB"] = double(m.web_pss) / 1024;
}

void StartupToSetupDone(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (run under scripts/test-env)");
    return;
  }
  for (auto _ : state) {
    Session session;
    auto begin = Clock::now();
    agent::test::Process agent({AGENT_BINARY}, session.env());
    while (!file_has(session.startup_log(), "setup.done")) {
      if (Clock::now() - begin > 30s) {
        state.SkipWithError("no setup.done within 30 s");
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());

    // Both pages load once set-up has run; the main page reports its mount.
    agent::test::wait_until([&] { return file_has(session.frontend_log(), "boot: ui mounted"); },
                            10s);
    std::this_thread::sleep_for(kSettle);
    set_memory_counters(state, "agent", memory_of(agent.pid()));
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

enum class Subject { Agent, Floor };

// CPU seconds of `root` and, summed, of the processes below it that live through the stretch.
struct CpuSplit {
  double own = 0, web = 0;
};
CpuSplit cpu_over(pid_t root, std::chrono::seconds stretch) {
  std::map<pid_t, double> before;
  const auto own_before = agent::bench::cpu_time(root);
  for (pid_t child : agent::bench::descendants(root))
    if (auto t = agent::bench::cpu_time(child)) before[child] = t->total();
  std::this_thread::sleep_for(stretch);
  CpuSplit split;
  if (auto t = agent::bench::cpu_time(root); t && own_before) split.own = t->total() - own_before->total();
  for (auto [child, was] : before)
    if (auto t = agent::bench::cpu_time(child)) split.web += t->total() - was;
  return split;
}

void IdleFootprint(benchmark::State& state, Subject subject) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (run under scripts/test-env)");
    return;
  }
  const std::string who = subject == Subject::Agent ? "agent" : "floor";
  for (auto _ : state) {
    Session session;
    const fs::path ready = session.home / "floor-ready";
    std::vector<std::string> argv{AGENT_BINARY};
    if (subject == Subject::Floor) argv = {FLOOR_BINARY, ready.string()};
    agent::test::Process process(argv, session.env());
    const bool up = agent::test::wait_until(
        [&] {
          return subject == Subject::Agent ? file_has(session.frontend_log(), "boot: ui mounted")
                                           : fs::exists(ready);
        },
        30s);
    if (!up) {
      state.SkipWithError("the page did not load within 30 s");
      return;
    }
    std::this_thread::sleep_for(kIdleSettle);
    const Memory m = memory_of(process.pid());
    const CpuSplit cpu = cpu_over(process.pid(), kIdleStretch);
    const double stretch = std::chrono::duration<double>(kIdleStretch).count();
    set_memory_counters(state, who, m);
    state.counters["total_pss_MiB"] = double(m.own_pss + m.web_pss) / 1024;
    state.counters[who + "_cpu_percent"] = 100 * cpu.own / stretch;
    state.counters["web_cpu_percent"] = 100 * cpu.web / stretch;
    state.counters["idle_seconds"] = stretch;
    process.kill(SIGTERM);
    process.wait(5s);
  }
}

BENCHMARK_CAPTURE(IdleFootprint, agent, Subject::Agent)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(IdleFootprint, floor, Subject::Floor)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
