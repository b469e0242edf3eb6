// What /proc tells about a running process: its CPU time, its memory figures and the processes
// below it. Benchmark programs only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace agent::bench {

struct CpuTime {
  double user = 0, sys = 0;  // seconds
  double total() const { return user + sys; }
};

// utime and stime of /proc/PID/stat: every thread of the process, not its children.
std::optional<CpuTime> cpu_time(pid_t pid);

// One "Key: N kB" value of a /proc/PID file ("status", "smaps_rollup"), in KiB; 0 when absent.
long proc_kib(pid_t pid, const std::string& file, const std::string& key);

// Every process whose ancestry reaches `root` (the agent's web and network processes).
std::vector<pid_t> descendants(pid_t root);

}  // namespace agent::bench
