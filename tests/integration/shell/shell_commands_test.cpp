// The table of the shell's own commands, checked against the windows' grants.
#include "shell/shell_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/app_config.h"
#include "shell/bridge.h"

namespace agent::shell {
namespace {

// A name the grants do not know can never pass the bridge: a typo there would make the
// command unreachable from every page.
TEST(ShellCommands, EveryNameIsListedOnceAndGrantedToAWindow) {
  auto grants = resolved_command_permissions();
  std::set<std::string_view> seen;
  for (const ShellCommand& command : shell_command_table()) {
    EXPECT_TRUE(seen.insert(command.name).second) << command.name << " is listed twice";
    auto key = shell_command_key(std::string(command.name));
    ASSERT_TRUE(key) << command.name;
    auto it = grants.find(*key);
    EXPECT_TRUE(it != grants.end() && !it->second.empty()) << command.name;
  }
}

TEST(ShellCommands, FindsOnlyTheExactName) {
  const ShellCommand* show = find_shell_command("plugin:window|show");
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(show->name, "plugin:window|show");
  for (const char* name : {"plugin:window|Show", "plugin:window|show ", "window:show",
                           "plugin:window", "plugin:window|is_fullscreen", ""})
    EXPECT_EQ(find_shell_command(name), nullptr) << name;
}

}  // namespace
}  // namespace agent::shell
