// A test program for the harness's own test: it starts helper processes the way tests do, says
// which they are, waits for the word and then ends the way it is told to.
//   PROBE_DIR: where it writes "pids" and finds the "go" FIFO
//   PROBE_END: pass, fail, abort, kill or pipe
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/process.h"

namespace agent::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(Probe, StartsHelpersAndEndsAsTold) {
  const std::string dir = std::getenv("PROBE_DIR");
  const std::string end = std::getenv("PROBE_END");
  // A helper in a group of its own with a second process in that group, as a driver and the
  // agent it launches are.
  Process helper(
      {"/bin/sh", "-c", "sleep 1000 & echo $! > \"$PROBE_DIR/grandchild\"; exec sleep 1000"});
  // A daemon that leaves its parent and its group behind, as bus-activated services do.
  auto daemon = run_process({"/bin/sh", "-c",
                             "setsid sleep 1000 </dev/null >/dev/null 2>&1 & "
                             "echo $! > \"$PROBE_DIR/daemon\""});
  ASSERT_EQ(daemon.exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return !read_file(dir + "/grandchild").empty(); }));
  {
    std::ofstream pids(dir + "/pids.tmp");
    pids << helper.pid() << ' ' << read_file(dir + "/grandchild") << ' '
         << read_file(dir + "/daemon") << '\n';
  }
  std::rename((dir + "/pids.tmp").c_str(), (dir + "/pids").c_str());

  int go = open((dir + "/go").c_str(), O_RDONLY);
  char byte;
  ASSERT_EQ(read(go, &byte, 1), 1);
  close(go);

  if (end == "fail") FAIL() << "told to fail";
  if (end == "abort") std::abort();
  if (end == "kill") raise(SIGKILL);
  if (end == "pipe") {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace agent::test
