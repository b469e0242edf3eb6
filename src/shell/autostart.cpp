#include "shell/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "shell/app_config.h"

namespace agent::shell {
namespace {

std::filesystem::path autostart_folder() {
  // The same configuration home as the agent's own folders, user-database fallback included.
  auto home = config_home();
  if (!home) throw Error("failed to resolve the home folder for the autostart entry");
  return *home / "autostart";
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// One argument quoted for an Exec key: inside double quotes, '"', '`', '$' and '\' are
// escaped with a backslash; '%' is doubled since field codes start with it.
std::string quote_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("reading /proc/self/exe: " + ec.message());
  return installed_program(p.string(), std::getenv("PATH"));
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return autostart_folder() / (std::string(kIdentifier) + ".desktop");
}

std::string installed_program(const std::string& exe_link, const char* path_variable) {
  // The kernel marks a running program whose file was removed or replaced (a package upgrade
  // under the running agent) with this suffix; the entry must name the installed file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (!exe_link.ends_with(kDeleted) || is_executable_file(exe_link)) return exe_link;
  const std::string installed = exe_link.substr(0, exe_link.size() - kDeleted.size());
  if (is_executable_file(installed)) return installed;
  // Installed elsewhere now: the command name still starts it when it is found on PATH.
  const std::string name = std::filesystem::path(installed).filename().string();
  std::string_view dirs = path_variable ? path_variable : "";
  while (!name.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/' && is_executable_file(std::filesystem::path(dir) / name))
      return name;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw Error("the agent's program " + installed + " is gone and " + name + " is not on PATH");
}

std::string autostart_exec_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quote_arg(program);
  for (const auto& a : args) line += " " + quote_arg(a);
  return line;
}

void enable_autostart(const std::vector<std::string>& args) {
  auto path = autostart_entry_path();
  const std::string exec = autostart_exec_line(self_executable(), args);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw Error("creating " + path.parent_path().string() + ": " + ec.message());
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << kProductName << "\n"
        << "Comment=" << kProductName << " desktop agent\n"
        << "Exec=" << exec << "\n"
        << "StartupNotify=false\n"
        << "Terminal=false\n";
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      throw Error("writing " + tmp.string());
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw Error("writing " + path.string() + ": " + ec.message());
  }
}

void disable_autostart() {
  auto path = autostart_entry_path();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) throw Error("removing " + path.string() + ": " + ec.message());
}

void apply_autostart(bool enabled, const std::vector<std::string>& args) {
  if (enabled)
    enable_autostart(args);
  else
    disable_autostart();
}

bool is_autostart_enabled() {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostart_entry_path(), ec);
}

}  // namespace agent::shell
