#include "core/agent_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/error.h"
#include "core/startup_log.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(AgentDirs, FollowTheXdgRules) {
  struct Case {
    std::optional<std::string> home, config, data;
    const char *config_dir, *data_dir, *logs_dir;
  } cases[] = {
      {"/h", std::nullopt, std::nullopt, "/h/.config/desktop-agent",
       "/h/.local/share/desktop-agent", "/h/.local/share/logs"},
      {"/h", "/c", "/d", "/c/desktop-agent", "/d/desktop-agent", "/d/logs"},
      {"/h", "conf", "", "/h/.config/desktop-agent", "/h/.local/share/desktop-agent",
       "/h/.local/share/logs"},
      {"/h", "", "/", "/h/.config/desktop-agent", "/desktop-agent", "/logs"},
      {"rel", std::nullopt, std::nullopt, "rel/.config/desktop-agent",
       "rel/.local/share/desktop-agent", "rel/.local/share/logs"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config),
        data("XDG_DATA_HOME", c.data);
    AgentDirs dirs = project_dirs();
    EXPECT_EQ(dirs.config_dir, c.config_dir);
    EXPECT_EQ(dirs.data_dir, c.data_dir);
    EXPECT_EQ(dirs.logs_dir, c.logs_dir);
    EXPECT_EQ(dirs.screenshots_dir, std::filesystem::path(c.data_dir) / "screenshots");
    EXPECT_EQ(logs_dir(), std::filesystem::path(c.logs_dir));
  }
}

TEST(AgentDirs, EmptyHomeFallsBackToTheUserDatabase) {
  ScopedEnv home("HOME", ""), config("XDG_CONFIG_HOME", std::nullopt);
  auto dirs = resolve_user_dirs();
  ASSERT_TRUE(dirs.has_value());  // the test user has a passwd entry
  EXPECT_TRUE(dirs->config_dir.is_absolute());
}

TEST(AgentDirs, SettingsPathCreatesTheConfigFolderAndReportsAFileInTheWay) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string()), config("XDG_CONFIG_HOME", (tmp / "cfg").string());
  EXPECT_EQ(settings_path(), tmp / "cfg/desktop-agent/settings.json");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "cfg/desktop-agent"));
  EXPECT_EQ(settings_path(), tmp / "cfg/desktop-agent/settings.json");  // existing folder is fine

  test::write_file(tmp / "blocked", "x");
  ScopedEnv blocked("XDG_CONFIG_HOME", (tmp / "blocked").string());
  try {
    settings_path();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "creating " + (tmp / "blocked/desktop-agent").string());
  }
}

TEST(AgentDirs, DisplayPathReplacesInvalidUtf8) {
  EXPECT_EQ(display_path("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
  EXPECT_EQ(display_path("/tmp/\xFF"
                         "a"),
            "/tmp/\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(display_path("/tmp/\xED\xA0\x80"), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StartupLog, AppendsLinesWithUnixSecondsAndSurvivesABlockedFolder) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string()), data("XDG_DATA_HOME", (tmp / "data").string());
  umask(022);
  append_startup_log("one");
  append_startup_log("two\nlines");
  auto lines = test::read_lines(tmp / "data/logs/startup.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" one"));
  EXPECT_EQ(lines[2], "lines");
  EXPECT_GT(std::stoll(lines[0]), 1700000000);
  struct stat st;
  ASSERT_EQ(stat((tmp / "data/logs/startup.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A plain file where the logs folder belongs: the line is dropped, nothing thrown.
  ScopedEnv other("XDG_DATA_HOME", (tmp / "other").string());
  test::write_file(tmp / "other/logs", "not a folder");
  append_startup_log("lost");
  EXPECT_EQ(test::read_file(tmp / "other/logs"), "not a folder");
}

}  // namespace
}  // namespace agent
