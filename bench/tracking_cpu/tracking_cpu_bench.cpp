// The agent's own footprint during a tracking run: the real agent binary, paired with the fake
// service (in this process), started minimised as autostart does, tracking through a tray
// click for N minutes (10 by default) with sampling every 2 s and uploads every 10 s, the
// smallest periods a run accepts. It reports the CPU time of the agent process (user + system,
// from /proc/PID/stat) over the run alone and since exec, that as a share of one core, its
// memory at the end, and what the fake service received.
//
// The figures are for the agent process only (all its threads). Its web and network processes
// (WebKit, children of the agent) are reported on a separate line and are not in them; nor are
// the Xvfb, D-Bus and keyring processes this program starts for the run.
//
// It brings its own private Xvfb (no window manager: this program sets _NET_ACTIVE_WINDOW
// itself), D-Bus bus, Secret Service and tray host, so it needs no desktop session:
//   tracking_cpu_bench [--minutes M] [--idle-minutes I] [--switch-seconds S] [--json FILE]
// M may be fractional (0.5); the active window alternates between two windows every S seconds
// (30 by default) and the pointer moves once a second so the user never turns idle. With I,
// the same activity goes on for I minutes before tracking starts, so the cost of the run shows
// beside what the agent spends anyway (its pages' polls). --json writes the figures to FILE.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/proc_stats.h"
#include "fake_service/fake_service.h"
#include "support/dbus_fakes.h"
#include "support/pairing.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;
namespace test = agent::test;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-000000000001";
constexpr int kCaptureSeconds = 2;
constexpr int kSyncSeconds = 10;

struct Options {
  double minutes = 10;
  double switch_seconds = 30;
  double idle_minutes = 0;
  std::string json_file;
};

[[noreturn]] void usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--minutes M] [--idle-minutes I] [--switch-seconds S] [--json FILE]\n",
               self);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0]);
      return argv[++i];
    };
    try {
      if (a == "--minutes")
        o.minutes = std::stod(value());
      else if (a == "--idle-minutes")
        o.idle_minutes = std::stod(value());
      else if (a == "--switch-seconds")
        o.switch_seconds = std::stod(value());
      else if (a == "--json")
        o.json_file = value();
      else
        usage(argv[0]);
    } catch (const std::logic_error&) {
      usage(argv[0]);
    }
  }
  if (!(o.minutes > 0) || !(o.switch_seconds > 0) || !(o.idle_minutes >= 0)) usage(argv[0]);
  return o;
}

std::optional<std::string> text(const std::string& s) { return std::optional<std::string>(s); }

using agent::bench::cpu_time;
using agent::bench::CpuTime;
using agent::bench::descendants;
using agent::bench::proc_kib;

// CPU seconds of each descendant, by pid, so a process alive at both ends is diffed and one
// that came or went in between counts with what it used while seen.
std::map<pid_t, double> descendant_cpu(pid_t root) {
  std::map<pid_t, double> out;
  for (pid_t p : descendants(root))
    if (auto t = cpu_time(p)) out[p] = t->total();
  return out;
}

struct Agent {
  test::TempDir home;
  test::PrivateBus bus{true};
  test::FakeTrayHost host{bus.address()};
  agent::fake::FakeService service;
  std::string display;

  test::EnvChanges env() const {
    test::EnvChanges e = bus.env();
    e.insert_or_assign("HOME", text(home.path().string()));
    e.insert_or_assign("XDG_CONFIG_HOME", text((home / "config").string()));
    e.insert_or_assign("XDG_DATA_HOME", text((home / "data").string()));
    e.insert_or_assign("DISPLAY", text(display));
    e.insert_or_assign("PELMITRAX_LOG", std::nullopt);  // the default level, as users run it
    return e;
  }

  // settings.json and the token in the Secret Service, as a connection code leaves them.
  // Screenshots stay off locally and in the fake service's policy.
  bool pair() {
    json settings = test::paired_settings(service.base_url(), kWorkspace);
    settings["capture_interval_seconds"] = kCaptureSeconds;
    settings["sync_interval_seconds"] = kSyncSeconds;
    settings["language"] = "en";
    test::write_file(home / "config/desktop-agent/settings.json", settings.dump(2));
    test::ProcessResult r = test::store_agent_token(env(), "pmx_bench_token");
    if (r.exit_code != 0) std::fprintf(stderr, "secret-tool store failed: %s\n", r.err.c_str());
    return r.exit_code == 0;
  }

  struct Menu {
    std::string bus_name, path;
    std::map<std::string, int> ids;
  };
  std::optional<Menu> tray_menu(std::chrono::milliseconds timeout) {
    Menu m;
    bool ok = test::wait_until(
        [&] {
          for (const auto& item : host.items()) {
            m.bus_name = item.bus_name;
            m.path = test::tray_menu_path(bus.address(), item);
            m.ids.clear();
            for (const auto& e : test::dbusmenu_entries(bus.address(), m.bus_name, m.path))
              m.ids[e.label] = e.id;
            if (m.ids.count("Start tracking") && m.ids.count("Quit Pelmitrax")) return true;
          }
          return false;
        },
        timeout);
    if (!ok) return std::nullopt;
    return m;
  }
  void click(const Menu& m, const std::string& label) {
    test::dbusmenu_click(bus.address(), m.bus_name, m.path, m.ids.at(label));
  }
};

// Requests by endpoint, with path segments that carry an id folded into "{}".
std::map<std::string, std::size_t> by_endpoint(
    const std::vector<agent::fake::RecordedRequest>& rs) {
  std::map<std::string, std::size_t> out;
  for (const auto& r : rs) {
    std::string path;
    std::istringstream parts(r.path);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part.empty()) continue;
      bool id_like = part.size() >= 16 || part.find_first_of("0123456789") != std::string::npos;
      path += "/" + (id_like ? "{}"s : part);
    }
    ++out[r.method + " " + path];
  }
  return out;
}

// Distinct segments among the POST /time-entries bodies (a retried one counts once).
std::size_t distinct_segments(const agent::fake::FakeService& service) {
  std::set<std::string> refs;
  for (const auto& r : service.requests_to("POST /time-entries")) {
    json body = json::parse(r.body, nullptr, false);
    refs.insert(body.is_object() ? body.value("sourceRef", r.body) : r.body);
  }
  return refs.size();
}

std::size_t app_usage_items(const agent::fake::FakeService& service) {
  std::size_t n = 0;
  for (const auto& r : service.requests_to("POST /app-usage")) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("items") && body["items"].is_array())
      n += body["items"].size();
  }
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  test::PrivateXServer x;
  test::FakeWindowManager wm;
  test::FakeInput input;
  Agent a;
  a.display = x.display();
  if (!a.pair()) return 1;

  // Two ordinary windows; the run alternates between them.
  struct Shown {
    xcb_window_t window;
    std::string cls, title;
  };
  std::vector<Shown> windows = {{0, "editor\0Editor\0"s, "notes.txt - Editor"},
                                {0, "navigator\0Firefox\0"s, "Pelmitrax - Mozilla Firefox"}};
  for (auto& w : windows) {
    w.window = wm.create_window();
    wm.set_wm_class(w.window, w.cls);
    wm.set_net_wm_name(w.window, w.title);
  }
  std::size_t active = 0;
  wm.set_active(windows[active].window);
  wm.sync();

  const auto exec_at = Clock::now();
  test::Process agent({AGENT_BINARY, "--minimised"}, a.env());
  auto menu = a.tray_menu(60s);
  if (!menu) {
    agent.kill(SIGTERM);
    std::fprintf(stderr, "the agent's tray menu did not appear within 60 s\n%s\n",
                 agent.wait(10s).err.c_str());
    return 1;
  }
  // Let start-up finish (pages loading, first reads) so the run's figures exclude it.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    agent.running();
  }
  const double startup_wall = seconds(Clock::now() - exec_at);
  const auto cpu_startup = cpu_time(agent.pid());
  if (!cpu_startup) {
    std::fprintf(stderr, "the agent ended during start-up\n%s\n", agent.wait(1s).err.c_str());
    return 1;
  }
  // The same user activity while idle and while tracking: a pointer motion every second and
  // a switch of the active window every --switch-seconds. The agent's output is drained so
  // its pipes never fill.
  auto switched_at = Clock::now();
  int tick = 0;
  auto drive = [&](double minutes, const char* phase, CpuTime from) {
    const auto begin = Clock::now();
    const auto length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    long last_report = 0;
    while (Clock::now() - begin < length) {
      std::this_thread::sleep_for(1s);
      if (!agent.running()) {
        std::fprintf(stderr, "the agent ended %s\n%s\n", phase, agent.wait(1s).err.c_str());
        return false;
      }
      ++tick;
      input.move_to(100 + (tick % 2) * 200, 100 + (tick % 3) * 100);
      input.sync();
      const auto now = Clock::now();
      if (seconds(now - switched_at) >= opt.switch_seconds) {
        active = 1 - active;
        wm.set_active(windows[active].window);
        wm.sync();
        switched_at = now;
      }
      const long minute = long(seconds(now - begin) / 60);
      if (minute > last_report) {
        last_report = minute;
        auto c = cpu_time(agent.pid());
        std::printf("  %ld min %s: agent cpu %.2f s\n", minute, phase,
                    c ? c->total() - from.total() : 0.0);
      }
    }
    return true;
  };

  double idle_wall = 0, idle_cpu = 0;
  auto cpu_run_start = *cpu_startup;
  if (opt.idle_minutes > 0) {
    std::printf("not tracking for %.1f min (the same activity, for comparison)\n",
                opt.idle_minutes);
    const auto idle_start = Clock::now();
    if (!drive(opt.idle_minutes, "not tracking", *cpu_startup)) return 1;
    idle_wall = seconds(Clock::now() - idle_start);
    auto c = cpu_time(agent.pid());
    if (!c) return 1;
    idle_cpu = c->total() - cpu_startup->total();
    cpu_run_start = *c;
  }
  const auto web_before = descendant_cpu(agent.pid());
  a.service.clear_requests();  // start-up's and the idle phase's reads are not the run's

  std::printf(
      "tracking run of %.1f min: sampling %d s, uploads %d s (both at the floors a run "
      "applies, taken as set), window switch every %.0f s\n",
      opt.minutes, kCaptureSeconds, kSyncSeconds, opt.switch_seconds);
  a.click(*menu, "Start tracking");
  const auto run_start = Clock::now();
  if (!drive(opt.minutes, "tracking", cpu_run_start)) return 1;
  const double run_wall = seconds(Clock::now() - run_start);
  const auto cpu_end = cpu_time(agent.pid());
  const auto web_after = descendant_cpu(agent.pid());
  const pid_t pid = agent.pid();
  const long rss = proc_kib(pid, "status", "VmRSS"), hwm = proc_kib(pid, "status", "VmHWM");
  const long pss = proc_kib(pid, "smaps_rollup", "Pss");
  long web_rss = 0;
  std::size_t web_count = 0;
  for (pid_t p : descendants(pid)) {
    web_rss += proc_kib(p, "status", "VmRSS");
    ++web_count;
  }
  double web_cpu = 0;
  for (auto [p, t] : web_after) web_cpu += t - (web_before.count(p) ? web_before.at(p) : 0.0);

  const auto during_run = by_endpoint(a.service.requests());
  const std::size_t segments_run = distinct_segments(a.service);
  const std::size_t usage_items_run = app_usage_items(a.service);

  // The tray's quit: the last segment and a final upload, then the exit.
  a.click(*menu, "Quit Pelmitrax");
  test::ProcessResult quit = agent.wait(30s);
  const std::size_t segments_total = distinct_segments(a.service);

  if (!cpu_end) {
    std::fprintf(stderr, "no CPU reading at the end of the run\n");
    return 1;
  }
  const double run_cpu = cpu_end->total() - cpu_run_start.total();
  const double run_user = cpu_end->user - cpu_run_start.user;
  const double run_sys = cpu_end->sys - cpu_run_start.sys;
  const double share = 100 * run_cpu / run_wall;

  std::printf("\nagent process only (its threads; not its web processes):\n");
  std::printf(
      "  cpu during the run                  %.2f s (user %.2f, sys %.2f) over %.1f s = %.3f %% of "
      "one core\n",
      run_cpu, run_user, run_sys, run_wall, share);
  std::printf(
      "  cpu since exec                      %.2f s (start-up %.2f s in its first %.1f s)\n",
      cpu_end->total(), cpu_startup->total(), startup_wall);
  if (idle_wall > 0)
    std::printf("  cpu not tracking, before the run    %.2f s over %.1f s = %.3f %% of one core\n",
                idle_cpu, idle_wall, 100 * idle_cpu / idle_wall);
  std::printf(
      "  memory at the end                   RSS %.1f MiB, PSS %.1f MiB, peak RSS %.1f MiB\n",
      rss / 1024.0, pss / 1024.0, hwm / 1024.0);
  std::printf("web processes (%zu, children of the agent; not counted above):\n", web_count);
  std::printf("  cpu during the run                  %.2f s; RSS at the end %.1f MiB\n", web_cpu,
              web_rss / 1024.0);
  std::printf("fake service, during the run:\n");
  std::printf("  segments                            %zu (after the quit's final flush: %zu)\n",
              segments_run, segments_total);
  std::printf("  app-usage items                     %zu\n", usage_items_run);
  std::size_t total_requests = 0;
  for (const auto& [endpoint, n] : during_run) {
    std::printf("  %-36s%zu\n", endpoint.c_str(), n);
    total_requests += n;
  }
  std::printf("  all requests                        %zu\n", total_requests);
  std::printf("quit: %s\n", quit.timed_out        ? "timed out"
                            : quit.exit_code == 0 ? "exit 0"
                                                  : ("exit " + std::to_string(quit.exit_code) +
                                                     ", signal " + std::to_string(quit.signal))
                                                        .c_str());

  if (!opt.json_file.empty()) {
    json out = {
        {"minutes", run_wall / 60},
        {"capture_interval_seconds", kCaptureSeconds},
        {"sync_interval_seconds", kSyncSeconds},
        {"switch_seconds", opt.switch_seconds},
        {"agent_cpu_run_s", run_cpu},
        {"agent_cpu_run_user_s", run_user},
        {"agent_cpu_run_sys_s", run_sys},
        {"agent_cpu_percent_one_core", share},
        {"agent_cpu_since_exec_s", cpu_end->total()},
        {"agent_cpu_startup_s", cpu_startup->total()},
        {"idle_minutes", idle_wall / 60},
        {"agent_cpu_idle_s", idle_cpu},
        {"agent_cpu_idle_percent_one_core", idle_wall > 0 ? 100 * idle_cpu / idle_wall : 0.0},
        {"agent_rss_MiB", rss / 1024.0},
        {"agent_pss_MiB", pss / 1024.0},
        {"agent_peak_rss_MiB", hwm / 1024.0},
        {"web_processes", web_count},
        {"web_cpu_run_s", web_cpu},
        {"web_rss_MiB", web_rss / 1024.0},
        {"segments", segments_run},
        {"segments_after_quit", segments_total},
        {"app_usage_items", usage_items_run},
        {"requests", total_requests},
        {"requests_by_endpoint", during_run},
        {"quit_exit_code", quit.timed_out ? -1 : quit.exit_code}};
    std::ofstream(opt.json_file) << out.dump(2) << "\n";
  }
  return 0;
}
