// Cost of one active_window_probe call against a real X server (run it under scripts/test-env,
// which provides Xvfb): the median time per call from Google Benchmark and, when valgrind is
// installed, the client-side instructions per call counted by callgrind. Beside it, on the same
// display: a bare round trip (GetInputFocus and its reply) on an open connection, and the same
// round trip on a connection opened and closed around it, since the probe opens its own.
//
//   scripts/test-env build/bench/window_probe/window_probe_bench
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "x11/window_probe.h"

// valgrind is optional on build machines; without its header the count is not offered.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define WINDOW_PROBE_BENCH_CALLGRIND 1
#endif

namespace {

constexpr int kCountedCalls = 20;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, uint16_t(std::string(name).size()), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

// Plays the window manager: one active window with a title and a class, so every call takes
// the full path of requests. The connection stays open so the window lives.
xcb_connection_t* show_active_window() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X display: run under scripts/test-env\n");
    std::exit(2);
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  static const char kClass[] = "navigator\0Firefox";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  std::string title = "Pelmitrax \xE2\x80\x94 a window title of ordinary length";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_NAME"),
                      intern(c, "UTF8_STRING"), 8, uint32_t(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, intern(c, "_NET_ACTIVE_WINDOW"),
                      XCB_ATOM_WINDOW, 32, 1, &w);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return c;
}

void BM_ActiveWindowProbe(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::x11::active_window_probe(300));
}
BENCHMARK(BM_ActiveWindowProbe)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);  // mean, median, stddev over the repetitions

void BM_BareRoundTrip(benchmark::State& state) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    state.SkipWithError("no X display");
    xcb_disconnect(c);
    return;
  }
  for (auto _ : state) free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}
BENCHMARK(BM_BareRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_ConnectRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      state.SkipWithError("no X display");
      xcb_disconnect(c);
      break;
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
  }
}
BENCHMARK(BM_ConnectRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Under callgrind with collection off at start: counts only the probe calls.
int count_instructions() {
#ifdef WINDOW_PROBE_BENCH_CALLGRIND
  agent::x11::active_window_probe(300);  // warm-up: lazy symbol binding, locale
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < kCountedCalls; ++i) agent::x11::active_window_probe(300);
  CALLGRIND_TOGGLE_COLLECT;
#endif
  return 0;
}

void report_instructions(const char* self) {
#ifndef WINDOW_PROBE_BENCH_CALLGRIND
  (void)self;
  std::printf("built without valgrind headers: no instruction count\n");
  return;
#endif
  if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
    std::printf("valgrind not installed: no instruction count\n");
    return;
  }
  std::string out = "/tmp/window_probe_bench.callgrind." + std::to_string(getpid());
  std::string cmd = "valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + out +
                    " " + self + " --count-instructions >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("callgrind run failed\n");
    return;
  }
  std::ifstream in(out);
  std::string line;
  unsigned long long total = 0;
  while (std::getline(in, line))
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
      total = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  std::remove(out.c_str());
  std::printf("instructions per call (client side, callgrind): %llu\n", total / kCountedCalls);
}

}  // namespace

int main(int argc, char** argv) {
  xcb_connection_t* wm = show_active_window();
  if (argc > 1 && std::string(argv[1]) == "--count-instructions") return count_instructions();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_instructions(argv[0]);
  xcb_disconnect(wm);
  return 0;
}
