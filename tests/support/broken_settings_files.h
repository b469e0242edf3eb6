// What a user can find in place of settings.json, with the cause each one must be refused
// with. Shared by the settings tests and the command tests that repair such a file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/agent_dirs.h"
#include "support/temp_dir.h"

namespace agent::test {

struct BrokenSettingsFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  std::string cause;  // "reading: {cause}" stands for "reading {path}: {cause}"
};

inline std::vector<BrokenSettingsFile> broken_files() {
  return {
      {"truncated", [](const auto& p) { write_file(p, "{\n  \"api_base_url\": \"http://h/a"); },
       "parsing: syntax error at line 2 column 29"},
      {"empty", [](const auto& p) { write_file(p, ""); }, "parsing: the file is empty"},
      {"blank", [](const auto& p) { write_file(p, " \n\n "); }, "parsing: the file is empty"},
      {"garbage", [](const auto& p) { write_file(p, "\x01\x02garbage"); },
       "parsing: syntax error at line 1 column 1"},
      {"folder", [](const auto& p) { std::filesystem::create_directories(p / "x"); },
       "reading: it is a folder, not a file"},
      // Reading either one would block for ever or never end.
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "reading: it is not a regular file"},
      {"device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "reading: it is not a regular file"},
      {"2 MiB", [](const auto& p) { write_file(p, "{" + std::string(2 << 20, ' ') + "}"); },
       "reading: larger than 1 MiB"},
  };
}

// The whole message for a cause of the table and the settings path.
inline std::string expected_message(const std::string& cause, const std::filesystem::path& path) {
  auto colon = cause.find(':');
  return cause.substr(0, colon) + " " + display_path(path) + cause.substr(colon);
}

}  // namespace agent::test
