#include "proc_stats.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace agent::bench {
namespace {

// The fields of /proc/PID/stat after the command name, which may itself hold blanks and
// parentheses; the first is the state (field 3).
std::optional<std::istringstream> stat_fields(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 > content.size()) return std::nullopt;
  return std::istringstream(content.substr(close + 2));
}

}  // namespace

std::optional<CpuTime> cpu_time(pid_t pid) {
  auto rest = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  if (!rest) return std::nullopt;
  std::string field;
  unsigned long long utime = 0;
  for (int n = 3; *rest >> field; ++n) {
    // strtoull, not stoull: a process that ends mid-read leaves a short or empty field, which
    // must not end the measurement of the others.
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) {
      const double tick = double(sysconf(_SC_CLK_TCK));
      return CpuTime{double(utime) / tick,
                     double(std::strtoull(field.c_str(), nullptr, 10)) / tick};
    }
  }
  return std::nullopt;
}

long proc_kib(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line, k;
  long v = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    if (s >> k >> v && k == key + ":") return v;
  }
  return 0;
}

namespace {

// Parent of every process, from one pass over /proc; false when the pass broke off.
bool read_parents(std::map<pid_t, pid_t>& parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    pid_t pid = std::atoi(it->path().filename().c_str());
    if (pid <= 0) continue;
    // A process that ended since the folder was listed has no stat to read, and is skipped.
    auto rest = stat_fields(it->path() / "stat");
    char state;
    pid_t ppid;
    if (rest && *rest >> state >> ppid) parent[pid] = ppid;
  }
  return !ec;
}

}  // namespace

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  // A pass that broke off would leave processes out: read again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    parent.clear();
    if (read_parents(parent)) break;
  }
  std::vector<pid_t> out;
  for (auto [pid, _] : parent)
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == root) {
        out.push_back(pid);
        break;
      }
  return out;
}

}  // namespace agent::bench
