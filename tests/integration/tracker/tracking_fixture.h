// A tracker on a real agent.db in a throwaway folder, a scripted window probe whose samples
// carry chosen capture times (the loop's clock), and a capture of the diagnostic log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "queue/local_buffer.h"
#include "support/temp_dir.h"
#include "tracker/sampling_loop.h"
#include "tracker/tracker.h"
#include "x11/input_listener.h"
#include "x11/window_probe.h"

namespace agent::tracker::testing {

inline const time_text::TimePoint kT0 = time_text::from_unix_seconds(1772352000);
inline constexpr std::int64_t kT0Unix = 1772352000;
// The boot clock at kT0, as the scripted samples read it.
inline const time_text::BootClock::time_point kBoot0{std::chrono::hours(100)};

// The diagnostic log at level debug, in a file readable while the log goes on.
class LogCapture {
 public:
  LogCapture() : fd_(::open((dir_ / "log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600)) {
    log::init("debug", false, fd_);
  }
  ~LogCapture() {
    log::init("info", false, 2);
    close(fd_);
  }
  std::string text() const { return test::read_file(dir_ / "log"); }
  std::size_t count(const std::string& part) const {
    std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 private:
  test::TempDir dir_;
  int fd_;
};

// A sample at kT0 + at_seconds on the wall clock and kBoot0 + boot_seconds (at_seconds unless
// given) on the boot clock: a wall clock that steps or a gap without ticks is scripted here.
struct Scripted {
  int at_seconds;
  std::optional<std::string> app, title;
  std::uint64_t idle_seconds = 0;
  std::optional<int> boot_seconds = std::nullopt;
};

// Hands out the scripted samples in order; is_idle follows the threshold like the real probe.
class ScriptedProbe : public x11::WindowProbe {
 public:
  void push(Scripted s) {
    std::lock_guard lock(m_);
    script_.push_back(std::move(s));
  }
  x11::ActiveWindowSample sample(std::uint64_t threshold) override {
    std::lock_guard lock(m_);
    EXPECT_FALSE(script_.empty()) << "more ticks than scripted samples";
    Scripted s = script_.empty() ? Scripted{0, {}, {}} : script_.front();
    if (!script_.empty()) script_.pop_front();
    x11::ActiveWindowSample out;
    out.captured_at = kT0 + std::chrono::seconds(s.at_seconds);
    out.captured_boottime = kBoot0 + std::chrono::seconds(s.boot_seconds.value_or(s.at_seconds));
    out.app_name = s.app;
    out.window_title = s.title;
    out.idle_seconds = s.idle_seconds;
    out.is_idle = s.idle_seconds >= threshold;
    ++calls_;
    return out;
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::deque<Scripted> script_;
  int calls_ = 0;
};

// Records each start and the counters it was handed.
class RecordingListener : public x11::InputListener {
 public:
  void start(x11::SharedCounter keystrokes, x11::SharedCounter mouse_events) override {
    std::lock_guard lock(m_);
    counters_.push_back(InputCounters{std::move(keystrokes), std::move(mouse_events)});
  }
  int starts() {
    std::lock_guard lock(m_);
    return static_cast<int>(counters_.size());
  }
  std::vector<InputCounters> counters() {
    std::lock_guard lock(m_);
    return counters_;
  }

 private:
  std::mutex m_;
  std::vector<InputCounters> counters_;
};

using Row = std::map<std::string, std::optional<std::string>>;

// Every row of a table, oldest first, each column as text (NULL as nullopt).
inline std::vector<Row> rows(queue::Connection& c, const std::string& table) {
  auto st = c.prepare("SELECT * FROM " + table + " ORDER BY rowid");
  std::vector<Row> out;
  while (st.step()) {
    Row r;
    for (int i = 0; i < sqlite3_column_count(st.handle()); ++i)
      r[sqlite3_column_name(st.handle(), i)] = st.column_optional_text(i);
    out.push_back(std::move(r));
  }
  return out;
}

inline bool is_uuid_v7(const std::optional<std::string>& s) {
  return s && s->size() == 36 && (*s)[14] == '7' && (*s)[8] == '-' &&
         s->find_first_not_of("0123456789abcdef-") == std::string::npos;
}

class TrackerFixture : public ::testing::Test {
 protected:
  TrackerFixture()
      : tracker_(make_tracker(queue::LocalBuffer{queue::open_local_buffer(dir_.path()),
                                                 dir_.path() / "screenshots"})) {}

  std::vector<Row> table(const std::string& name) {
    auto buffer = tracker_.buffer->lock();
    return rows(buffer->connection, name);
  }
  void exec(const std::string& sql) { tracker_.buffer->lock()->connection.exec(sql); }

  test::TempDir dir_;
  Tracker tracker_;
};

}  // namespace agent::tracker::testing
