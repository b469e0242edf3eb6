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

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AgentDirs, FoldersMadeHereAreTheOwnersAloneWhateverTheUmask) {
  const mode_t old_umask = ::umask(0);
  for (mode_t mask : {000, 022, 0277}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    ::umask(mask);
    ASSERT_TRUE(create_dir_all(tmp / "a/b/c"));
    for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(tmp / made), 0700u) << made;
    // What was there before keeps its mode, also when a folder is made inside it.
    EXPECT_EQ(mode_of(tmp.path()), 0755u);
    ::chmod((tmp / "a").c_str(), 0751);
    ASSERT_TRUE(create_dir_all(tmp / "a/d"));
    EXPECT_EQ(mode_of(tmp / "a"), 0751u);
    EXPECT_EQ(mode_of(tmp / "a/d"), 0700u);
  }
  ::umask(old_umask);
}

TEST(StartupLog, AppendsLinesWithUnixSecondsAndSurvivesABlockedFolder) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string()), data("XDG_DATA_HOME", (tmp / "data").string());
  const mode_t old_umask = ::umask(0);
  append_startup_log("one");
  append_startup_log("two\nlines");
  ::umask(old_umask);
  auto lines = test::read_lines(tmp / "data/logs/startup.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" one"));
  EXPECT_EQ(lines[2], "lines");
  EXPECT_GT(std::stoll(lines[0]), 1700000000);
  // Made under the widest umask, still the owner's alone.
  EXPECT_EQ(mode_of(tmp / "data/logs/startup.log"), 0600u);
  EXPECT_EQ(mode_of(tmp / "data/logs"), 0700u);

  // A log and a shared logs folder from before: the lines stay, the file is narrowed, the
  // folder (other programs keep their logs there too) is left as it was.
  ::chmod((tmp / "data/logs").c_str(), 0755);
  ::chmod((tmp / "data/logs/startup.log").c_str(), 0644);
  append_startup_log("three");
  EXPECT_EQ(test::read_lines(tmp / "data/logs/startup.log").size(), 4u);
  EXPECT_EQ(mode_of(tmp / "data/logs/startup.log"), 0600u);
  EXPECT_EQ(mode_of(tmp / "data/logs"), 0755u);

  // A plain file where the logs folder belongs: the line is dropped, nothing thrown.
  ScopedEnv other("XDG_DATA_HOME", (tmp / "other").string());
  test::write_file(tmp / "other/logs", "not a folder");
  append_startup_log("lost");
  EXPECT_EQ(test::read_file(tmp / "other/logs"), "not a folder");
}

}  // namespace
}  // namespace agent
