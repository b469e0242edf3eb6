// Throwaway folders and environment changes that undo themselves, even when a test fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// No proxy variable set while it lives, so that requests to a fake service on loopback go
// straight to it whatever proxy the machine running the tests has set.
class NoProxyEnv {
 private:
  ScopedEnv vars_[8] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                        {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                        {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
                        {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME pointing into a fresh TempDir.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path config_dir() const { return dir_.path() / "config" / "desktop-agent"; }
  std::filesystem::path data_dir() const { return dir_.path() / "data" / "desktop-agent"; }
  std::filesystem::path logs_dir() const { return dir_.path() / "data" / "logs"; }

 private:
  TempDir dir_;
  ScopedEnv home_, config_, data_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace agent::test
