// The main of every test program. The tests run in a child process; the parent stays behind as
// a supervisor that outlives them. It is the subreaper of everything the tests start (agents,
// WebKitWebDriver and the agent it launches, bus and keyring daemons), so when the test process
// ends, however it ends, whatever is still running beneath it is killed instead of keeping a
// desktop alive for hours.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile sig_atomic_t g_test_pid = 0;

void forward_signal(int sig) {
  if (g_test_pid > 0) kill(g_test_pid, sig);
}

// The supervisor's own children: those it forked and those orphaned beneath it.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64], buf[512];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last.
    const char* close_paren = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close_paren && std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) == 2 &&
        ppid == parent)
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// Kills every process left beneath the supervisor. Killing one hands its own children to the
// supervisor, so this goes round until none is left.
void end_everything_left() {
  const pid_t self = getpid(), own_group = getpgrp();
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> left = children_of(self);
    if (left.empty()) return;
    for (pid_t pid : left) {
      pid_t group = getpgid(pid);
      // Helpers run in groups of their own; the supervisor's group is the caller's (ctest).
      if (group > 0 && group != own_group) kill(-group, SIGKILL);
      kill(pid, SIGKILL);
    }
    for (pid_t pid : left) waitpid(pid, nullptr, 0);
  }
}

[[noreturn]] void supervise(pid_t test) {
  g_test_pid = test;
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &forward, nullptr);

  int status = 0;
  for (;;) {
    pid_t done = waitpid(-1, &status, 0);
    if (done == test) break;
    if (done < 0 && errno != EINTR) {
      status = W_EXITCODE(1, 0);
      break;
    }
  }
  g_test_pid = 0;
  end_everything_left();
  if (WIFSIGNALED(status)) {
    // End the same way, so ctest reports what ended the tests; no core of the supervisor.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(WTERMSIG(status), SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its end (the agent refusing a certificate mid-handshake, a driver that
  // has gone) makes a write fail with EPIPE instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
    const pid_t supervisor = getpid();
    std::fflush(nullptr);
    pid_t test = fork();
    if (test < 0) {
      std::perror("fork");
      return 1;
    }
    if (test > 0) supervise(test);
    // Should the supervisor itself be killed, the tests end with it rather than run on alone.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) _exit(1);
  }

  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
