// Shell rules that need no window: launch at login and the mini-timer poll's edges.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/autostart.h"
#include "shell/mini_timer.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

TEST(Autostart, QuotesTheExecLineByTheDesktopEntryRules) {
  EXPECT_EQ(shell::autostart_exec_line("/usr/bin/agent", {"--minimised"}),
            "\"/usr/bin/agent\" \"--minimised\"");
  EXPECT_EQ(shell::autostart_exec_line("/opt/my \"app\"/$HOME`x`\\100%", {}),
            "\"/opt/my \\\"app\\\"/\\$HOME\\`x\\`\\\\100%%\"");
}

TEST(Autostart, WritesAndRemovesTheEntry) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto path = dir / "cfg/autostart/com.pelmitrax.desktop-agent.desktop";
  EXPECT_EQ(shell::autostart_entry_path(), path);
  EXPECT_FALSE(shell::is_autostart_enabled());
  shell::disable_autostart();  // nothing to remove is fine

  shell::enable_autostart({"--minimised"});
  EXPECT_TRUE(shell::is_autostart_enabled());
  std::string entry = test::read_file(path);
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\" \"--minimised\"\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  shell::disable_autostart();
  EXPECT_FALSE(shell::is_autostart_enabled());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Autostart, IgnoresARelativeConfigHome) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(shell::autostart_entry_path(),
            dir / ".config/autostart/com.pelmitrax.desktop-agent.desktop");
}

// Runs the poll on a short period over a scripted sequence of reads and records its actions.
std::string run_poll(const std::vector<int>& reads) {
  auto stop = rt::StopSignal::create(false);
  std::atomic<std::size_t> next{0};
  std::string actions;
  std::mutex m;
  std::thread poll([&] {
    shell::mini_timer_poll_loop(
        [&]() -> bool {
          std::size_t i = next++;
          if (i >= reads.size()) {
            stop->send(true);
            return false;
          }
          if (reads[i] < 0) throw std::runtime_error("agent not paired");
          return reads[i] == 1;
        },
        [&] {
          std::lock_guard l(m);
          actions += "S";
        },
        [&] {
          std::lock_guard l(m);
          actions += "H";
        },
        rt::StopReceiver(stop), 5ms);
  });
  poll.join();
  // The read after the script ends counts as not running; drop a hide it caused.
  if (!reads.empty() && reads.back() == 1 && !actions.empty() && actions.back() == 'H')
    actions.pop_back();
  return actions;
}

TEST(MiniTimerPoll, ActsOnlyOnEdgesAndCountsFailedReadsAsStopped) {
  struct Case {
    std::vector<int> reads;  // 1 running, 0 stopped, -1 failed read
    std::string actions;
  } cases[] = {
      {{1}, "S"},
      {{1, 1, 1}, "S"},
      {{0, 0, 0}, ""},
      {{-1, -1, -1}, ""},
      {{0, 1, 1, 0, 0}, "SH"},
      {{1, -1, 1}, "SHS"},
      {{1, 0, 1, 0}, "SHSH"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_poll(c.reads), c.actions);
}

TEST(MiniTimerPoll, WaitsOnePeriodBeforeItsFirstRead) {
  auto stop = rt::StopSignal::create(false);
  auto started = rt::SteadyClock::now();
  rt::SteadyClock::duration first_read{};
  std::thread poll([&] {
    shell::mini_timer_poll_loop(
        [&] {
          first_read = rt::SteadyClock::now() - started;
          stop->send(true);
          return false;
        },
        [] {}, [] {}, rt::StopReceiver(stop), 50ms);
  });
  poll.join();
  EXPECT_GE(first_read, 45ms);
}

TEST(MiniTimerPoll, FallbackWindowIsTheSmallFloatingOne) {
  shell::WindowSpec s = shell::mini_timer_fallback_spec();
  EXPECT_EQ(s.label, "mini-timer");
  EXPECT_EQ(s.url, "mini-timer.html");
  EXPECT_EQ(s.title, "Pelmitrax Timer");
  EXPECT_EQ(std::tie(s.width, s.height), std::make_tuple(320, 80));
  EXPECT_FALSE(s.resizable || s.decorations || s.x || s.min_width || s.max_width);
  EXPECT_TRUE(s.visible && s.always_on_top && s.skip_taskbar);
}

}  // namespace
}  // namespace agent
