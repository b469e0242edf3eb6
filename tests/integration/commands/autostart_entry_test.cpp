// Launch at login as the settings form applies it: the real login entry in a private
// configuration home, written through cmd_save_settings with the hook the agent installs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands/settings_commands.h"
#include "core/agent_dirs.h"
#include "core/error.h"
#include "settings/settings.h"
#include "shell/autostart.h"
#include "support/call_command.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::commands {
namespace {

using nlohmann::json;
using test::call_command;

// The child of UsesTheInstalledPathAfterAnUpgrade runs from a copy of this program.
constexpr const char* kUpgradeChild = "AGENT_AUTOSTART_UPGRADE_CHILD";

json form(bool autostart) {
  return {{"api_base_url", "https://pelmitrax.example/api"},
          {"workspace_id", "ws"},
          {"default_project_id", nullptr},
          {"idle_threshold_seconds", 300},
          {"capture_interval_seconds", 10},
          {"sync_interval_seconds", 15},
          {"autostart", autostart}};
}

class AutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kUpgradeChild)) GTEST_SKIP();
    set_autostart_hook([](bool on) { shell::apply_autostart(on, {"--minimised"}); });
  }
  void TearDown() override { set_autostart_hook(nullptr); }
  std::filesystem::path entry() const {
    return home_.home() / "config/autostart/com.pelmitrax.desktop-agent.desktop";
  }
  agent::test::ScopedHome home_;
};

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST_F(AutostartEntry, FollowsTheSavedFlagAndPassesTheDesktopValidator) {
  ASSERT_TRUE(call_command("cmd_save_settings", {{"settings", form(true)}}).ok);
  ASSERT_TRUE(std::filesystem::is_regular_file(entry()));
  const std::string text = agent::test::read_file(entry());
  EXPECT_NE(text.find("\nExec=\"" + self_exe() + "\" \"--minimised\"\n"), std::string::npos)
      << text;

  // What Debian's packaging checks run on desktop entries; it must find nothing to report.
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    agent::test::ProcessResult r =
        agent::test::run_process({"/usr/bin/desktop-file-validate", entry().string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }

  ASSERT_TRUE(call_command("cmd_save_settings", {{"settings", form(false)}}).ok);
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AutostartEntry, AnEntryThatCannotBeWrittenDoesNotFailTheSave) {
  // A plain file where the autostart folder belongs.
  std::filesystem::create_directories(entry().parent_path().parent_path());
  agent::test::write_file(entry().parent_path(), "");
  CommandOutcome out = call_command("cmd_save_settings", {{"settings", form(true)}});
  EXPECT_TRUE(out.ok) << out.value;
  EXPECT_TRUE(settings::load_settings().autostart);
  EXPECT_EQ(settings::load_settings().workspace_id, "ws");
}

TEST_F(AutostartEntry, UsesTheAgentsOwnConfigHomeWithTheUserDatabaseFallback) {
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  struct Case {
    std::optional<std::string> home, xdg;
    std::filesystem::path config_home;
  } cases[] = {
      {std::nullopt, std::nullopt, std::filesystem::path(pw->pw_dir) / ".config"},
      {"", std::nullopt, std::filesystem::path(pw->pw_dir) / ".config"},
      {std::nullopt, "/xdg/cfg", "/xdg/cfg"},
      {"/h", "relative", "/h/.config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.xdg.value_or("(unset)"));
    agent::test::ScopedEnv home("HOME", c.home);
    agent::test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(shell::autostart_entry_path(),
              c.config_home / "autostart/com.pelmitrax.desktop-agent.desktop");
    ASSERT_TRUE(resolve_user_dirs());
    EXPECT_EQ(resolve_user_dirs()->config_dir, c.config_home / "desktop-agent");
  }
}

TEST(InstalledProgram, TheRunningProgramsFileOrItsCommandName) {
  agent::test::TempDir dir;
  const std::filesystem::path bin = dir / "bin", other = dir / "other";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(other);
  const std::string program = (bin / "pelmitrax-desktop-agent").string();
  const std::string deleted = program + " (deleted)";
  auto install = [](const std::filesystem::path& p) {
    agent::test::write_file(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };

  // The running file is gone and nothing replaced it.
  EXPECT_THROW(shell::installed_program(deleted, bin.c_str()), Error);
  // Reinstalled elsewhere on PATH: the command name starts it (relative PATH parts never count).
  install(other / "pelmitrax-desktop-agent");
  std::string path_value = "relative:" + bin.string() + ":" + other.string();
  EXPECT_EQ(shell::installed_program(deleted, path_value.c_str()), "pelmitrax-desktop-agent");
  EXPECT_THROW(shell::installed_program(deleted, "relative"), Error);
  EXPECT_THROW(shell::installed_program(deleted, nullptr), Error);
  // Upgraded in place: the same path.
  install(program);
  EXPECT_EQ(shell::installed_program(deleted, ""), program);
  // A link without the mark stays as it is.
  EXPECT_EQ(shell::installed_program(program, ""), program);
}

// A copy of this program that is replaced while it runs, as a package upgrade does, writes the
// login entry: the entry names the installed file, not the kernel's "… (deleted)".
TEST(InstalledProgram, UsesTheInstalledPathAfterAnUpgrade) {
  if (const char* out = std::getenv(kUpgradeChild)) {
    // The child: replace the own file, then write the entry.
    const std::string self = self_exe();
    ASSERT_EQ(::unlink(self.c_str()), 0);
    ASSERT_TRUE(self_exe().ends_with(" (deleted)"));
    std::filesystem::copy_file("/bin/true", self);
    shell::enable_autostart({"--minimised"});
    agent::test::write_file(out, "written");
    return;
  }
  agent::test::TempDir dir;
  const auto program = dir / "pelmitrax-desktop-agent";
  std::filesystem::copy_file(self_exe(), program);
  agent::test::ProcessResult r = agent::test::run_process(
      {program.string(), "--gtest_filter=InstalledProgram.UsesTheInstalledPathAfterAnUpgrade"},
      {{kUpgradeChild, (dir / "done").string()},
       {"AGENT_COMMANDS_TEST_CHILD", "1"},
       {"HOME", dir.path().string()},
       {"XDG_CONFIG_HOME", (dir / "config").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(std::filesystem::exists(dir / "done")) << r.out;
  const std::string text =
      agent::test::read_file(dir / "config/autostart/com.pelmitrax.desktop-agent.desktop");
  EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" \"--minimised\"\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace agent::commands
