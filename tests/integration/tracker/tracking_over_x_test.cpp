// A tracking run over a real X server: the real probe and the real input listener, with the
// loop's ticks and clock driven by the test.
#include <gtest/gtest.h>

#include <thread>

#include "run_parts.h"
#include "support/process.h"
#include "support/x_fixture.h"
#include "tracker/tracking_commands.h"
#include "tracker/tracking_run.h"

namespace agent::tracker::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The real probe's samples, captured 10 s apart from `base` on (on both clocks).
class TestClockProbe : public x11::WindowProbe {
 public:
  explicit TestClockProbe(time_text::TimePoint base) : base_(base) {}
  x11::ActiveWindowSample sample(std::uint64_t threshold) override {
    x11::ActiveWindowSample s = real_->sample(threshold);
    ++probes_;
    s.captured_at = base_ + std::chrono::seconds(10 * probes_);
    s.captured_boottime = boot_base_ + std::chrono::seconds(10 * probes_);
    return s;
  }

 private:
  std::unique_ptr<x11::WindowProbe> real_ = x11::make_xcb_window_probe();
  time_text::TimePoint base_;
  time_text::BootClock::time_point boot_base_ =
      time_text::BootClock::now() - (time_text::Clock::now() - base_);
  int probes_ = 0;
};

TEST(TrackingOverX, SamplesTheDisplayCountsInputAndWritesTheRows) {
  test::PrivateXServer server;
  test::FakeWindowManager wm;
  test::FakeInput input;
  test::TempDir dir;
  Tracker tracker = make_tracker(
      queue::LocalBuffer{queue::open_local_buffer(dir.path()), dir.path() / "screenshots"});

  auto show = [&](std::string_view wm_class, std::string_view title) {
    xcb_window_t w = wm.create_window();
    wm.set_wm_class(w, wm_class);
    wm.set_net_wm_name(w, title);
    wm.set_active(w);
  };

  // The probe is real; only its capture times follow the test's clock, 10 s per tick.
  RecordedParts recorded;
  RunParts parts = recorded.parts();
  parts.probe = std::make_shared<TestClockProbe>(time_text::Clock::now() - 60s);
  parts.listener = x11::make_xrecord_input_listener();
  auto tick = [&] { recorded.gate.tick(); };

  settings::AgentSettings settings;
  settings.workspace_id = "ws-x";
  start_tracking(
      tracker, RunSources{[&] { return settings; }, [] { return std::optional<std::string>("t"); }},
      parts);
  recorded.uploads.back().policy->set({true, false, true, true});

  show("navigator\0Firefox\0"s, "Docs");
  tick();  // t=10: opens Firefox's bucket and starts the listener
  InputCounters counters = *tracker.state->lock()->input;
  int x = 0;
  ASSERT_TRUE(test::wait_until([&] {
    input.move_to(++x % 600, 5);
    return counters.mouse_events->load() > 0;
  })) << "the listener records";
  std::this_thread::sleep_for(50ms);
  tick();  // t=20: the priming motions go to Firefox

  input.type_text("hello");
  ASSERT_TRUE(test::wait_until([&] { return counters.keystrokes->load() == 5; }));
  show("xterm\0XTerm\0"s, "~");
  tick();  // t=30: closes Firefox (10..30); "hello" goes to XTerm's new bucket
  EXPECT_EQ(cmd_status(AppState{std::make_shared<Tracker>(tracker)})["current_app"], "XTerm");

  show("code\0Code\0"s, "main.cpp");
  tick();                         // t=40: closes XTerm (30..40)
  stop_tracking(tracker, parts);  // t=60 by the real clock: Code's last segment

  auto buffer = tracker.buffer->lock();
  auto segments = rows(buffer->connection, "pending_segments");
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0]["app_name"], "Firefox");
  EXPECT_EQ(segments[0]["window_title"], "Docs");
  EXPECT_EQ(segments[0]["duration_seconds"], "20");
  EXPECT_EQ(segments[1]["app_name"], "XTerm");
  EXPECT_EQ(segments[1]["duration_seconds"], "10");
  EXPECT_EQ(segments[2]["app_name"], "Code");
  EXPECT_EQ(segments[2]["workspace_id"], "ws-x");

  auto usage = rows(buffer->connection, "pending_app_usage");
  ASSERT_EQ(usage.size(), 2u) << "the last segment of a stop has no usage row";
  EXPECT_EQ(usage[0]["app_name"], "Firefox");
  EXPECT_EQ(usage[0]["window_title"], "Docs");
  EXPECT_EQ(usage[0]["keystroke_count"], "0");
  EXPECT_NE(usage[0]["mouse_event_count"], "0");
  EXPECT_EQ(usage[1]["app_name"], "XTerm");
  EXPECT_EQ(usage[1]["keystroke_count"], "5");
  EXPECT_EQ(usage[1]["mouse_event_count"], "0");
  EXPECT_EQ(usage[1]["activity_level"], "100");
}

}  // namespace
}  // namespace agent::tracker::testing
