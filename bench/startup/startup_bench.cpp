// Launches the real agent (under the caller's X display, on a private D-Bus bus, with fresh
// folders) and measures the time from exec to "setup.done" in its startup log. Once the main
// page has mounted (its "boot: ui mounted" front-end log line) and the mini-timer page has had
// time to load, it reads the resident and proportional memory of the agent and of every
// process below it (the web and network processes).
//
// IdleFootprint then holds the agent and, as its reference, webview_floor (one GTK window, one
// WebKit view, a static page) side by side in the same way: started alike, left to settle alike,
// then their memory and the CPU they and their web processes spend over an idle stretch.
//
// StartupPhases runs the agent with startup_phases preloaded and splits exec to "setup.done"
// into its phases (milliseconds, median over the runs): what runs before main, the database,
// GTK's start, the application's registration on the bus, the web context, each window, and
// the set-up hook's steps; plus the time spent loading libraries with dlopen on the way.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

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
  if (auto t = agent::bench::cpu_time(root); t && own_before)
    split.own = t->total() - own_before->total();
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

// One line of the preloaded library's output.
struct Mark {
  double ms;  // since exec
  std::string what, name, detail;
};

std::vector<Mark> read_marks(const fs::path& file, long long exec_ns) {
  std::vector<Mark> marks;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    long long ns = 0;
    Mark m;
    if (!(s >> ns >> m.what >> m.name)) continue;
    std::getline(s >> std::ws, m.detail);
    m.ms = double(ns - exec_ns) / 1e6;
    marks.push_back(std::move(m));
  }
  return marks;
}

long long monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The time of the n-th (from 0) mark that matches; negative when there is none.
double at(const std::vector<Mark>& marks, const std::string& what, const std::string& name,
          const std::string& detail_prefix = "", int n = 0) {
  for (const Mark& m : marks)
    if (m.what == what && m.name == name && m.detail.rfind(detail_prefix, 0) == 0 && n-- == 0)
      return m.ms;
  return -1;
}

// Milliseconds per phase from exec to "setup.done"; false when the marks are missing.
bool set_phase_counters(benchmark::State& state, const std::vector<Mark>& marks) {
  const double main = at(marks, "log", "startup", "startup.begin");
  const double db = at(marks, "log", "startup", "db.ready");
  const double build = at(marks, "log", "startup", "shell.build");
  const double gtk_in = at(marks, "enter", "gtk_init_check");
  const double gtk_out = at(marks, "leave", "gtk_init_check");
  const double run = at(marks, "enter", "g_application_run");
  const double started = at(marks, "enter", "notify_init");
  // The agent makes its own web context (its settings first); the floor takes the default one.
  const double own_context = at(marks, "enter", "webkit_memory_pressure_settings_new");
  const double context =
      own_context >= 0 ? own_context : at(marks, "enter", "webkit_web_context_get_default");
  const double window1 = at(marks, "enter", "webkit_user_content_manager_new");
  const double loaded1 = at(marks, "leave", "webkit_web_view_load_uri");
  const double window2 = at(marks, "enter", "webkit_user_content_manager_new", "", 1);
  const double loaded2 = at(marks, "leave", "webkit_web_view_load_uri", "", 1);
  const double setup = at(marks, "log", "startup", "setup.begin");
  const double shown = at(marks, "log", "startup", "window.ready");
  const double tray = at(marks, "log", "startup", "tray.ready");
  const double done = at(marks, "log", "startup", "setup.done");
  if (main < 0 || done < 0 || gtk_in < 0 || run < 0 || window1 < 0) return false;
  state.SetIterationTime(done / 1000);
  state.counters["a_exec_to_main_ms"] = main;
  state.counters["b_database_ms"] = db - main;
  state.counters["c_config_ms"] = gtk_in - build;
  state.counters["d_gtk_init_ms"] = gtk_out - gtk_in;
  state.counters["e_to_run_ms"] = run - gtk_out;
  state.counters["f_register_ms"] = (started >= 0 ? started : context) - run;
  state.counters["g_notify_init_ms"] = started >= 0 ? context - started : 0;
  state.counters["h_web_context_ms"] = window1 - context;
  state.counters["i_main_window_ms"] = loaded1 - window1;
  state.counters["j_mini_window_ms"] = window2 >= 0 && loaded2 >= 0 ? loaded2 - window2 : 0;
  state.counters["k_to_setup_ms"] = setup - (loaded2 >= 0 ? loaded2 : loaded1);
  state.counters["l_show_main_ms"] = shown - setup;
  state.counters["m_tray_ms"] = tray - shown;
  state.counters["n_rest_ms"] = done - tray;
  return true;
}

// Library loading with dlopen on the main thread before `done` (the GL stack, the tray's
// indicator); the library notes only outermost calls, so enter and leave pair up.
void set_dlopen_counters(benchmark::State& state, const std::vector<Mark>& marks, double done) {
  double dlopen_ms = 0, gl_ms = 0, tray_ms = 0, since = -1;
  for (const Mark& m : marks) {
    if (m.ms > done) break;
    if (m.name != "dlopen") continue;
    if (m.what == "enter") {
      since = m.ms;
      continue;
    }
    if (since < 0) continue;
    const double took = m.ms - since;
    since = -1;
    dlopen_ms += took;
    if (m.detail.find("GL") != std::string::npos || m.detail.find("dri") != std::string::npos)
      gl_ms += took;
    if (m.detail.find("indicator") != std::string::npos) tray_ms += took;
  }
  state.counters["x_dlopen_all_ms"] = dlopen_ms;
  state.counters["x_dlopen_gl_ms"] = gl_ms;
  state.counters["x_dlopen_tray_ms"] = tray_ms;
}

void StartupPhases(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (run under scripts/test-env)");
    return;
  }
  for (auto _ : state) {
    Session session;
    const fs::path out = session.home / "phases.txt";
    agent::test::EnvChanges env = session.env();
    env.insert_or_assign("LD_PRELOAD", std::optional<std::string>(PHASES_LIBRARY));
    env.insert_or_assign("STARTUP_PHASES_OUT", std::optional<std::string>(out.string()));
    const long long exec_ns = monotonic_ns();
    agent::test::Process agent({AGENT_BINARY}, env);
    // The library notes a startup log line before writing it, so its file is complete then.
    if (!agent::test::wait_until([&] { return file_has(out, "setup.done"); }, 30s)) {
      state.SkipWithError("no setup.done noted within 30 s (is the timing library built?)");
      return;
    }
    agent.kill(SIGTERM);
    agent.wait(5s);
    const auto marks = read_marks(out, exec_ns);
    if (!set_phase_counters(state, marks)) {
      state.SkipWithError("the preloaded library left no marks (is it built?)");
      return;
    }
    set_dlopen_counters(state, marks, at(marks, "log", "startup", "setup.done"));
  }
}

BENCHMARK(StartupPhases)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
