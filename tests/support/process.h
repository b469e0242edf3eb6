// Runs a program (the agent binary, usually) as a child process with a chosen environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent::test {

struct ProcessResult {
  int exit_code = -1;      // when it exited
  int signal = 0;          // when a signal ended it
  bool timed_out = false;  // killed after the timeout
  std::string out, err;
};

// Environment changes for the child: a value sets, nullopt removes; the rest is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Process {
 public:
  Process(std::vector<std::string> argv, const EnvChanges& env = {}, const std::string& cwd = "");
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void kill(int sig);
  // What the child (and whatever it started that shares its pipes) wrote so far, without
  // waiting: for a failure report while it still runs.
  std::string err_so_far();
  std::string out_so_far();
  // Waits for the child to end (SIGKILL after the timeout) and collects its output.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  int status_ = 0;
  void drain(bool block_until_eof);
};

ProcessResult run_process(std::vector<std::string> argv, const EnvChanges& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True once every thread of `pid` has ended: the process is gone, or only its zombie is left, so
// its files, sockets and bus names are released. For a process that is not this one's child (an
// agent WebKitWebDriver launched): after SIGKILL its main thread can end, and its command line
// read empty, well before a thread busy in a system call (an fsync, say) has ended.
bool process_ended(pid_t pid);

// Polls `pred` until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace agent::test
