#include "shell/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/error.h"
#include "shell/app_config.h"

namespace agent::shell {
namespace {

std::filesystem::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  if (!home || !*home) throw Error("failed to resolve the home folder for the autostart entry");
  return std::filesystem::path(home) / ".config";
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
  return p.string();
}

}  // namespace

std::filesystem::path autostart_entry_path() {
  return config_home() / "autostart" / (std::string(kIdentifier) + ".desktop");
}

std::string autostart_exec_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = quote_arg(program);
  for (const auto& a : args) line += " " + quote_arg(a);
  return line;
}

void enable_autostart(const std::vector<std::string>& args) {
  auto path = autostart_entry_path();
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
        << "Exec=" << autostart_exec_line(self_executable(), args) << "\n"
        << "StartupNotify=false\n"
        << "Terminal=false\n";
    out.close();
    if (!out) throw Error("writing " + tmp.string());
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw Error("writing " + path.string() + ": " + ec.message());
}

void disable_autostart() {
  auto path = autostart_entry_path();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) throw Error("removing " + path.string() + ": " + ec.message());
}

bool is_autostart_enabled() {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostart_entry_path(), ec);
}

}  // namespace agent::shell
