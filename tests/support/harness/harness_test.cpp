// The test harness itself: however a test program ends, it leaves no helper process running,
// and a write to a closed pipe or socket fails instead of ending it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct Case {
  const char* end;
  int exit_code;  // -1 when a signal ends it
  int signal;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.end; }

class Harness : public ::testing::TestWithParam<Case> {};

TEST_P(Harness, AnEndedTestProgramLeavesNoHelperRunning) {
  const Case c = GetParam();
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "go").c_str(), 0600), 0);
  Process probe({HARNESS_PROBE, "--gtest_brief=1"},
                {{"PROBE_DIR", dir.path().string()}, {"PROBE_END", c.end}});

  std::vector<pid_t> helpers;
  ASSERT_TRUE(wait_until(
      [&] {
        std::ifstream in(dir / "pids");
        helpers.clear();
        for (pid_t pid; in >> pid;) helpers.push_back(pid);
        return helpers.size() == 3 || !probe.running();
      },
      60s));
  ASSERT_EQ(helpers.size(), 3u) << probe.wait(1s).err;
  // Held from while they surely run, so a pid used again later cannot stand in for them.
  std::vector<int> pidfds;
  for (pid_t pid : helpers) {
    pidfds.push_back(pidfd_open(pid));
    ASSERT_GE(pidfds.back(), 0) << "helper " << pid << " is not running";
  }

  int go = open((dir / "go").c_str(), O_WRONLY);
  ASSERT_GE(go, 0);
  ASSERT_EQ(write(go, "g", 1), 1);
  close(go);
  ProcessResult r = probe.wait(120s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_EQ(r.signal, c.signal) << r.out << r.err;

  for (std::size_t i = 0; i < pidfds.size(); ++i) {
    pollfd ended{pidfds[i], POLLIN, 0};
    EXPECT_EQ(poll(&ended, 1, 60'000), 1) << "helper " << helpers[i] << " still runs";
    syscall(SYS_pidfd_send_signal, pidfds[i], SIGKILL, nullptr, 0);
    close(pidfds[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, Harness,
                         ::testing::Values(Case{"pass", 0, 0}, Case{"fail", 1, 0},
                                           Case{"abort", -1, SIGABRT}, Case{"kill", -1, SIGKILL},
                                           Case{"pipe", 0, 0}),
                         [](const auto& info) { return std::string(info.param.end); });

}  // namespace
}  // namespace agent::test
