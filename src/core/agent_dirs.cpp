#include "core/agent_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_text.h"
#include "core/utf8.h"

namespace agent {
namespace {

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 512);
  passwd pw{};
  passwd* result = nullptr;
  while (true) {
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
    return std::string(result->pw_dir);
  }
}

std::filesystem::path base_folder(const char* variable, const std::filesystem::path& home,
                                  const char* fallback) {
  // Only absolute values count; relative or empty ones are ignored.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  return home / fallback;
}

std::filesystem::path config_home_of(const std::filesystem::path& home) {
  return base_folder("XDG_CONFIG_HOME", home, ".config");
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return config_home_of(*home);
}

std::optional<UserDirs> resolve_user_dirs() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  std::filesystem::path h(*home);
  return UserDirs{config_home_of(h) / "desktop-agent",
                  base_folder("XDG_DATA_HOME", h, ".local/share") / "desktop-agent"};
}

AgentDirs project_dirs() {
  auto dirs = resolve_user_dirs();
  if (!dirs) throw Error("failed to resolve OS-specific config dir");
  return AgentDirs{dirs->config_dir, dirs->data_dir, dirs->data_dir.parent_path() / "logs",
                   dirs->data_dir / "screenshots"};
}

std::filesystem::path settings_path() {
  AgentDirs dirs = project_dirs();
  if (!create_dir_all(dirs.config_dir)) throw Error("creating " + display_path(dirs.config_dir));
  return dirs.config_dir / "settings.json";
}

std::optional<std::filesystem::path> logs_dir() {
  auto dirs = resolve_user_dirs();
  if (!dirs || !dirs->data_dir.has_parent_path()) return std::nullopt;
  return dirs->data_dir.parent_path() / "logs";
}

bool create_dir_all(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::string path = dir.string();
  // mkdir each missing component, like `mkdir -p`. The folders hold what the user did and
  // where the token goes, so each one made here is the user's alone (0700 whatever the umask,
  // as the XDG rules ask of folders a program creates); folders that already exist, such as
  // ~/.config, keep the mode their owner gave them.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) {
      // The umask can only take bits away; a strange one (0200) must not leave it unusable.
      (void)::chmod(part.c_str(), 0700);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return std::filesystem::is_directory(dir, ec);
}

std::string display_path(const std::filesystem::path& path) {
  return utf8::decode_lossy(path.native(), utf8::Replace::each_byte);
}

bool append_log_line(const std::filesystem::path& file, const std::string& text) {
  if (!create_dir_all(file.parent_path())) return false;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The logs hold window titles, service addresses and errors: the user's alone. A file made
  // by an earlier version with a wider mode is tightened, its lines kept.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  std::string line =
      std::to_string(time_text::unix_seconds(std::chrono::system_clock::now())) + " " + text + "\n";
  // One write call, so concurrent writers in append mode do not split each other's lines.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace agent
