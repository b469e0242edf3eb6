// The screenshot loop on a real agent.db and screenshots folder, with scripted edges: policy
// reads, monitors, the active window and the timer's ticks. The log is captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "core/error.h"
#include "core/log.h"
#include "queue/local_buffer.h"
#include "support/captured_log.h"
#include "support/sqlite_read.h"
#include "support/temp_dir.h"
#include "tracker/screenshot_loop.h"
#include "x11/screen_capture_pixels.h"

namespace agent::tracker::testing {

// Monitors with scripted sizes. A monitor whose name begins with "broken" is refused by the
// server, "paletted" is a screen format the capture cannot convert, "gone" a lost server.
class ScriptedCapture : public x11::ScreenCapture {
 public:
  std::vector<x11::Monitor> list;
  bool list_fails = false;
  std::atomic<int> captures = 0;

  std::vector<x11::Monitor> monitors() override {
    if (list_fails) throw Error("cannot open X display :99");
    return list;
  }
  x11::RgbaImage capture(const x11::Monitor& m) override {
    ++captures;
    if (m.name.rfind("broken", 0) == 0) {
      throw x11::CaptureRefused("GetImage refused by the X server (BadMatch)");
    }
    if (m.name.rfind("paletted", 0) == 0) {
      throw x11::UnsupportedPixelFormat("unsupported pixel format: depth 8, 8 bits per pixel");
    }
    if (m.name.rfind("gone", 0) == 0) {
      throw Error("GetImage failed: connection to the X server lost");
    }
    x11::RgbaImage img{m.width, m.height,
                       std::vector<std::uint8_t>(std::size_t{m.width} * m.height * 4, 128)};
    for (std::size_t i = 0; i < img.rgba.size(); i += 7) img.rgba[i] = static_cast<std::uint8_t>(i);
    return img;
  }
};

// Answers the fixture's window and counts the calls.
class FixedWindowProbe : public x11::WindowProbe {
 public:
  FixedWindowProbe(const x11::ActiveWindowSample& window, int& calls)
      : window_(window), calls_(calls) {}
  x11::ActiveWindowSample sample(std::uint64_t) override {
    ++calls_;
    return window_;
  }

 private:
  const x11::ActiveWindowSample& window_;
  int& calls_;
};

inline tracker::AgentScreenshotConfig config(bool enabled, std::uint64_t interval,
                                             bool all_monitors = true, bool blur = false,
                                             std::vector<std::string> excluded = {}) {
  tracker::AgentScreenshotConfig c;
  c.enabled = enabled;
  c.interval_seconds = interval;
  c.jpeg_quality = 70;
  c.capture_all_monitors = all_monitors;
  c.only_while_timer_running = false;
  c.blur = blur;
  c.excluded_apps = std::move(excluded);
  return c;
}

class LoopFixture : public ::testing::Test {
 protected:
  agent::test::TempDir dir;
  std::shared_ptr<rt::Guarded<queue::LocalBuffer>> buffer;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<rt::StopSignal> stop = rt::StopSignal::create(false);
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  settings::AgentSettings settings;

  // Policy reads in order; an empty queue or a std::string entry is a failed read.
  std::deque<std::variant<tracker::AgentScreenshotConfig, std::string>> reads;
  int read_count = 0;
  x11::ActiveWindowSample window;
  int probes = 0;
  // Ticks left before the script stops the loop; timers made, by period.
  int ticks = 0;
  bool stop_when_done = true;
  std::vector<std::uint64_t> timer_periods;

  agent::test::CapturedLog captured_log;

  LoopFixture() {
    std::filesystem::create_directories(dir.path() / "screenshots");
    buffer = std::make_shared<rt::Guarded<queue::LocalBuffer>>(
        queue::LocalBuffer{queue::open_local_buffer(dir.path()), dir.path() / "screenshots"});
    settings.screenshot_enabled = false;
  }

  ScreenshotParts parts() {
    ScreenshotParts s;
    s.fetch_config = [this](const tracker::SyncContext&) {
      ++read_count;
      if (reads.empty()) throw Error("GET /screenshots/agent-config");
      auto next = reads.front();
      reads.pop_front();
      if (auto* failure = std::get_if<std::string>(&next)) throw Error(*failure);
      return std::get<tracker::AgentScreenshotConfig>(next);
    };
    s.probe = std::make_shared<FixedWindowProbe>(window, probes);
    s.capture = capture;
    s.make_timer = [this](std::uint64_t period) {
      timer_periods.push_back(period);
      return [this](rt::StopReceiver& receiver) {
        if (ticks > 0) {
          --ticks;
          return rt::Woke::Tick;
        }
        if (stop_when_done) stop->send(true);
        receiver.wait_changed_until(rt::SteadyClock::now() + std::chrono::seconds(30));
        receiver.take_changed();
        return rt::Woke::Stop;
      };
    };
    return s;
  }

  tracker::ScreenshotTaskArgs args() {
    return tracker::ScreenshotTaskArgs{"ws-1", settings, tracker::SyncContext{},
                                       buffer, active,   rt::StopReceiver(stop)};
  }

  // Runs the loop for `n` ticks and returns when it has ended.
  void run_ticks(int n) {
    ticks = n;
    screenshot_loop(args(), parts());
  }

  std::string log_text() { return captured_log.text(); }
  void clear_log() {
    if (!captured_log.clear()) ADD_FAILURE() << "cannot empty the log";
  }
  int log_count(const std::string& needle) {
    const std::string text = log_text();
    int count = 0;
    for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
      ++count;
    return count;
  }

  std::int64_t scalar(const std::string& sql) {
    auto lock = buffer->lock();
    return agent::test::scalar(lock->connection, sql);
  }
  std::vector<std::int64_t> column(const std::string& sql) {
    auto lock = buffer->lock();
    auto st = lock->connection.prepare(sql);
    std::vector<std::int64_t> out;
    while (st.step()) out.push_back(st.column_int64(0));
    return out;
  }
  std::size_t files() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "screenshots"))
      n += e.is_regular_file();
    return n;
  }
};

}  // namespace agent::tracker::testing
