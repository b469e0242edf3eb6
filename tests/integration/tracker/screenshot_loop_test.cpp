// The screenshot loop's decisions, policy reads, timer and queue writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <thread>

#include "app/tracking_wiring.h"
#include "loop_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tracker/excluded_apps.h"

namespace agent::tracker::testing {
namespace {

const x11::Monitor kMonitor{"screen", true, 0, 0, 24, 16};

TEST_F(LoopFixture, FirstReadFailingUsesLocalSettingsUntilTheSixthTickReadsAgain) {
  // Local settings (disabled by default) for ticks 1 to 5; the 6th tick reads the service's
  // policy first and decides on it.
  capture->list = {kMonitor};
  reads = {std::string("connection refused"), config(true, 120)};
  run_ticks(6);
  const std::string log = log_text();
  EXPECT_NE(
      log.find("INFO  pelmitrax_desktop_agent_lib::tracker] screenshot loop: using local settings "
               "(server config fetch failed) \xE2\x80\x94 enabled=false interval=300s"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("connection refused"), std::string::npos) << "the error itself is not logged";
  EXPECT_EQ(log_count("screenshot loop: tick skipped (disabled by admin)"), 5);
  EXPECT_EQ(read_count, 2);
  EXPECT_EQ(log_count("screenshot loop: interval changed 300s \xE2\x86\x92 120s"), 1);
  EXPECT_EQ(timer_periods, (std::vector<std::uint64_t>{300, 120}));
  EXPECT_EQ(log_count("screenshot loop: captured 1 monitor(s)"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 1);
  EXPECT_EQ(log_count("DEBUG pelmitrax_desktop_agent_lib::tracker] screenshot loop exited"), 1);
}

TEST_F(LoopFixture, ServerIntervalHasASixtySecondFloor) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 60}, {30, 60}, {60, 60}, {61, 61}};
  for (auto [given, period] : cases) {
    timer_periods.clear();
    clear_log();
    reads = {config(false, given)};
    stop = rt::StopSignal::create(false);
    run_ticks(0);
    EXPECT_EQ(timer_periods, std::vector<std::uint64_t>{period}) << given;
    EXPECT_EQ(log_count("INFO  pelmitrax_desktop_agent_lib::tracker] screenshot loop: server "
                        "config \xE2\x80\x94 "
                        "enabled=false interval=" +
                        std::to_string(period) +
                        "s allMonitors=true "
                        "onlyWhileRunning=false quality=70 blur=false excludedApps=0\n"),
              1)
        << given << log_text();
  }
}

TEST_F(LoopFixture, LocalIntervalHasTheSameFloor) {
  settings.screenshot_interval_seconds = 5;
  run_ticks(0);
  EXPECT_EQ(timer_periods, std::vector<std::uint64_t>{60});
  EXPECT_EQ(log_count("enabled=false interval=60s"), 1);
}

TEST_F(LoopFixture, ReReadWithTheSameIntervalKeepsTheTimerAndLogsNothing) {
  reads = {config(false, 300), config(false, 300)};
  run_ticks(12);
  EXPECT_EQ(read_count, 3);  // start, 6th and 12th tick
  EXPECT_EQ(timer_periods, std::vector<std::uint64_t>{300});
  EXPECT_EQ(log_count("interval changed"), 0);
}

TEST_F(LoopFixture, AFailedReReadKeepsTheServicesPolicy) {
  capture->list = {kMonitor};
  window.app_name = "Slack";
  reads = {config(true, 300, true, true, {"slack"}), std::string("timeout")};
  run_ticks(6);
  // Every tick, the 6th after its failed re-read included, still excludes Slack.
  EXPECT_EQ(log_count("screenshot loop: tick skipped (excluded application)"), 6);
  window.app_name = "Firefox";
  ticks = 6;
  reads = {config(true, 300, true, true, {"slack"}), std::string("timeout")};
  stop = rt::StopSignal::create(false);
  screenshot_loop(args(), parts());
  EXPECT_EQ(column("SELECT DISTINCT blurred FROM pending_screenshots"),
            std::vector<std::int64_t>{1});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 6);
}

TEST_F(LoopFixture, InactiveRunSkipsWithTheMessageOfTheFlag) {
  capture->list = {kMonitor};
  active->store(false);
  for (bool only_while : {true, false}) {
    auto c = config(true, 60);
    c.only_while_timer_running = only_while;
    reads = {c};
    stop = rt::StopSignal::create(false);
    run_ticks(1);
  }
  EXPECT_EQ(log_count("DEBUG pelmitrax_desktop_agent_lib::tracker] screenshot loop: tick skipped "
                      "(onlyWhileTimerRunning, desktop tracking stopped)"),
            1);
  EXPECT_EQ(log_count("] screenshot loop: tick skipped (desktop tracking stopped)"), 1);
  EXPECT_EQ(capture->captures, 0);
}

TEST_F(LoopFixture, ExclusionProbeRunsOnlyWithAList) {
  capture->list = {kMonitor};
  reads = {config(true, 60)};
  run_ticks(2);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 2);
}

TEST_F(LoopFixture, PrimaryOnlyTakesTheFirstPrimaryMonitorAtItsPosition) {
  capture->list = {
      {"HDMI-1", false, 0, 0, 16, 8}, {"DP-1", true, 16, 0, 24, 16}, {"DP-2", true, 40, 0, 8, 8}};
  reads = {config(true, 60, false)};
  run_ticks(1);
  EXPECT_EQ(column("SELECT monitor_index FROM pending_screenshots"), std::vector<std::int64_t>{1});
  EXPECT_EQ(column("SELECT width_px * 1000 + height_px FROM pending_screenshots"),
            std::vector<std::int64_t>{24016});
  EXPECT_EQ(capture->captures, 1);
}

TEST_F(LoopFixture, AllMonitorsSkipsAFailingOneAndKeepsPositions) {
  capture->list = {
      {"DP-1", false, 0, 0, 16, 8}, {"broken-1", true, 16, 0, 8, 8}, {"DP-3", false, 24, 0, 8, 8}};
  reads = {config(true, 60, true)};
  run_ticks(1);
  EXPECT_EQ(
      log_count(
          "WARN  pelmitrax_desktop_agent_lib::screenshot] screenshot: failed to capture monitor "
          "#1 (broken-1): failed to capture monitor: GetImage refused by the X server "
          "(BadMatch)\n"),
      1)
      << log_text();
  EXPECT_EQ(column("SELECT monitor_index FROM pending_screenshots ORDER BY monitor_index"),
            (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(log_count("screenshot loop: captured 2 monitor(s)"), 1);
  EXPECT_EQ(column("SELECT COUNT(DISTINCT captured_at) FROM pending_screenshots"),
            std::vector<std::int64_t>{1});
}

TEST_F(LoopFixture, CaptureErrorsEndTheTickWithTheirMessage) {
  struct Case {
    std::vector<x11::Monitor> list;
    bool list_fails;
    bool all_monitors;
    std::string message;
  };
  // Each line shows the error's whole chain, so the cause is always named.
  const Case cases[] = {
      {{}, true, true, "failed to read the monitor list: cannot open X display :99"},
      {{}, true, false, "failed to read the monitor list: cannot open X display :99"},
      {{}, false, true, "no monitors detected"},
      {{}, false, false, "no primary monitor found"},
      {{{"DP-1", false, 0, 0, 8, 8}}, false, false, "no primary monitor found"},
      {{{"broken-1", false, 0, 0, 8, 8}, {"broken-2", true, 0, 0, 8, 8}},
       false,
       true,
       "all monitor captures failed (likely permission denied)"},
      // Permission is guessed only when the server refused every monitor.
      {{{"paletted-1", true, 0, 0, 8, 8}}, false, true, "all monitor captures failed"},
      {{{"broken-1", false, 0, 0, 8, 8}, {"gone-2", true, 0, 0, 8, 8}},
       false,
       true,
       "all monitor captures failed"},
      {{{"broken-1", true, 0, 0, 8, 8}},
       false,
       false,
       "failed to capture monitor: GetImage refused by the X server (BadMatch)"},
      {{{"paletted-1", true, 0, 0, 8, 8}},
       false,
       false,
       "failed to capture monitor: unsupported pixel format: depth 8, 8 bits per pixel"},
      {{{"DP-1", true, 0, 0, 0, 8}},
       false,
       false,
       "JPEG encode failed: image dimensions 0x8 are outside 1..65535"},
  };
  for (const auto& c : cases) {
    capture->list = c.list;
    capture->list_fails = c.list_fails;
    reads = {config(true, 60, c.all_monitors)};
    stop = rt::StopSignal::create(false);
    run_ticks(1);
    const std::string line =
        "WARN  pelmitrax_desktop_agent_lib::tracker] screenshot loop: capture failed: " +
        c.message + "\n";
    EXPECT_EQ(log_count(line), 1) << c.message << "\n" << log_text();
    clear_log();
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 0);
  EXPECT_EQ(log_count("captured"), 0);
}

TEST_F(LoopFixture, QueuedRowDescribesItsFile) {
  capture->list = {kMonitor};
  auto c = config(true, 60);
  c.blur = true;
  reads = {c};
  const auto before = time_text::unix_seconds(time_text::Clock::now());
  run_ticks(1);
  const auto after = time_text::unix_seconds(time_text::Clock::now());
  auto lock = buffer->lock();
  auto st = lock->connection.prepare(
      "SELECT id, workspace_id, captured_at, captured_timezone, monitor_index, monitor_name, "
      "width_px, "
      "height_px, file_format, file_path, file_size_bytes, time_entry_id, blurred, attempt_count, "
      "typeof(captured_at), typeof(blurred) FROM pending_screenshots");
  ASSERT_TRUE(st.step());
  const std::string id = st.column_text(0);
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(st.column_text(1), "ws-1");
  EXPECT_GE(st.column_int64(2), before);
  EXPECT_LE(st.column_int64(2), after);
  EXPECT_TRUE(st.is_null(3));
  EXPECT_EQ(st.column_int64(4), 0);
  EXPECT_EQ(st.column_text(5), "screen");
  EXPECT_EQ(st.column_int64(6), 24);
  EXPECT_EQ(st.column_int64(7), 16);
  EXPECT_EQ(st.column_text(8), "jpeg");
  const std::filesystem::path path = st.column_text(9);
  EXPECT_EQ(path, dir.path() / "screenshots" / (id + ".jpg"));
  const std::string bytes = agent::test::read_file(path);
  EXPECT_EQ(st.column_int64(10), static_cast<std::int64_t>(bytes.size()));
  x11::RgbaImage img = capture->capture(kMonitor);
  const auto expected = screenshot::blur_and_encode(img, 70, true);
  EXPECT_EQ(bytes, std::string(expected.begin(), expected.end()));
  EXPECT_TRUE(st.is_null(11));
  EXPECT_EQ(st.column_int64(12), 1);
  EXPECT_EQ(st.column_int64(13), 0);
  EXPECT_EQ(st.column_text(14), "integer");
  EXPECT_EQ(st.column_text(15), "integer");
  EXPECT_FALSE(st.step());
}

TEST_F(LoopFixture, AFailedInsertLogsAndRemovesItsFile) {
  capture->list = {{"DP-1", false, 0, 0, 8, 8}, {"DP-2", false, 8, 0, 8, 8}};
  {
    auto lock = buffer->lock();
    lock->connection.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON pending_screenshots WHEN NEW.monitor_index = 1 "
        "BEGIN SELECT RAISE(ABORT, 'disk quota reached'); END;");
  }
  reads = {config(true, 60)};
  run_ticks(1);
  EXPECT_EQ(log_count("ERROR pelmitrax_desktop_agent_lib::tracker] screenshot enqueue failed: disk "
                      "quota reached\n"),
            1)
      << log_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 1);
  EXPECT_EQ(log_count("screenshot loop: captured 2 monitor(s)"), 1);
  // Only the row's own file stays: the other would be referenced by nothing.
  EXPECT_EQ(files(), 1u);
}

// A write the kernel cuts short part way (here at a file size limit, as a full disk would)
// leaves no file behind: no row names it, so nothing would ever send or remove it.
TEST_F(LoopFixture, AWriteThatFailsPartWayRemovesItsFile) {
  const x11::Monitor big{"DP-1", true, 0, 0, 1600, 1200};
  capture->list = {big};
  constexpr rlim_t kLimit = 64 * 1024;
  ASSERT_GT(screenshot::blur_and_encode(capture->capture(big), 70, false).size(), 2 * kLimit);
  reads = {config(true, 60)};
  {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Past the limit write() answers EFBIG instead of raising the signal.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit small = old;
    small.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    run_ticks(1);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
  }
  EXPECT_EQ(log_count("ERROR pelmitrax_desktop_agent_lib::tracker] screenshot enqueue failed: "
                      "writing screenshot " +
                      (dir.path() / "screenshots").string() + "/"),
            1)
      << log_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 0);
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(log_count("screenshot loop: captured 1 monitor(s)"), 1);
}

TEST_F(LoopFixture, AMissingScreenshotsFolderFailsEveryWrite) {
  capture->list = {kMonitor};
  std::filesystem::remove_all(dir.path() / "screenshots");
  reads = {config(true, 60)};
  run_ticks(1);
  const std::string prefix =
      "ERROR pelmitrax_desktop_agent_lib::tracker] screenshot enqueue failed: writing screenshot " +
      (dir.path() / "screenshots").string() + "/";
  EXPECT_EQ(log_count(prefix), 1) << log_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 0);
  EXPECT_EQ(log_count("screenshot loop: captured 1 monitor(s)"), 1);
}

TEST_F(LoopFixture, ARemovedQueueFileIsCreatedAgainForTheShot) {
  capture->list = {kMonitor};
  std::filesystem::remove(dir.path() / "agent.db");
  reads = {config(true, 60)};
  run_ticks(1);
  auto db = queue::Connection::open(dir.path() / "agent.db", 5000);
  auto st = db.prepare("SELECT COUNT(*) FROM pending_screenshots");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 1) << log_text();
  EXPECT_EQ(files(), 1u);
}

TEST_F(LoopFixture, StopWhileATickWaitsForTheBufferFinishesTheTickFirst) {
  capture->list = {kMonitor};
  reads = {config(true, 60)};
  ticks = 1;
  stop_when_done = false;
  std::optional<rt::Guarded<queue::LocalBuffer>::Lock> held(buffer->lock());
  std::thread loop([this] { screenshot_loop(args(), parts()); });
  // The tick has captured and now waits for the lock the "upload stage" holds.
  ASSERT_TRUE(
      agent::test::wait_until([&] { return capture->captures == 1; }, std::chrono::seconds(10)));
  stop->send(true);
  held.reset();
  loop.join();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_screenshots"), 1);
  EXPECT_EQ(log_count("screenshot loop exited"), 1);
}

TEST_F(LoopFixture, StopDuringTheFirstReadEndsAtTheFirstWait) {
  capture->list = {kMonitor};
  stop->send(true);  // already sent while the read was under way
  reads = {config(true, 60)};
  ticks = 3;
  stop_when_done = false;
  auto s = parts();
  // A real first wait: the stop signal is already changed, so it wins against no tick.
  s.make_timer = [&](std::uint64_t period) {
    timer_periods.push_back(period);
    return [](rt::StopReceiver& r) {
      r.take_changed();
      return rt::Woke::Stop;
    };
  };
  screenshot_loop(args(), s);
  EXPECT_EQ(log_count("screenshot loop: server config"), 1);
  EXPECT_EQ(capture->captures, 0);
  EXPECT_EQ(log_count("screenshot loop exited"), 1);
}

TEST(MatchesExcludedApp, TrimsLowerCasesAndMatchesSubstrings) {
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::string> app, title;
    bool skip;
  };
  const Case cases[] = {
      {{" Editor\t"}, "editor", std::nullopt, true},
      {{" Editor\t"}, std::nullopt, "Editor \xE2\x80\x94 notes.txt", true},
      {{" Editor\t"}, "vim", "notes", false},
      {{"term"}, std::nullopt, "Terminal", true},
      {{"", "   ", "\xE3\x80\x80"},
       "anything",
       "at all",
       false},                                                   // blank entries, ideographic space
      {{"\xC2\xA0slack\xC2\xA0"}, "Slack", std::nullopt, true},  // no-break spaces trimmed
      {{"\xC3\x89"
        "DITEUR"},
       "\xC3\xA9"
       "diteur de texte",
       std::nullopt,
       true},  // É lower-cases to é
      {{"KEEPASS"}, std::nullopt, std::nullopt, false},
      {{}, "Slack", "Slack", false},
      {{"zoom", "code"}, "Code", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_excluded_app(c.entries, c.app, c.title), c.skip)
        << (c.entries.empty() ? "" : c.entries[0]) << " / " << c.app.value_or("-") << " / "
        << c.title.value_or("-");
  }
}

TEST_F(LoopFixture, AnExcludedWindowSkipsTheTick) {
  capture->list = {kMonitor};
  window.window_title = "Editor - secrets.txt";
  reads = {config(true, 60, true, false, {" Editor "})};
  run_ticks(1);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(log_count("DEBUG pelmitrax_desktop_agent_lib::tracker] screenshot loop: tick skipped "
                      "(excluded application)"),
            1);
  EXPECT_EQ(capture->captures, 0);
}

}  // namespace
}  // namespace agent::tracker::testing

namespace agent::tracker::testing {
namespace {

TEST(ScreenshotTimer, FirstTickIsTakenAndHugePeriodsDoNotFireAtOnce) {
  // The agent's own timer: the tick at the start is already consumed, so the first wait
  // lasts a period; a period past the clock's range must not wrap into "due now".
  for (std::uint64_t period : {std::uint64_t{60}, std::uint64_t{18446744073709551615u}}) {
    auto signal = rt::StopSignal::create(false);
    rt::StopReceiver receiver(signal);
    rt::TickWaiter wait = app::agent_screenshot_parts().make_timer(period);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      signal->send(true);
    });
    EXPECT_EQ(wait(receiver), rt::Woke::Stop) << period;
    stopper.join();
  }
  EXPECT_EQ(rt::period_from_seconds(61), std::chrono::seconds(61));
  EXPECT_EQ(rt::period_from_seconds(18446744073709551615u),
            std::chrono::seconds(rt::kMaxTimerPeriodSeconds));
}

}  // namespace
}  // namespace agent::tracker::testing
