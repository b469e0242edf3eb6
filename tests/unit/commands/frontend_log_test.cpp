#include "commands/frontend_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/call_command.h"
#include "support/temp_dir.h"

namespace agent::commands {
namespace {

using test::call_command;

TEST(FrontendLog, LineText) {
  const std::string e_acute = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80";
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += e_acute + emoji;
  struct Case {
    std::string level, message, text;
  } cases[] = {
      {"info", "list loaded", "[info] list loaded"},
      {"error", "", "[error] "},
      {"info", std::string(1000, 'x'), "[info] " + std::string(800, 'x')},
      {"info", accented, "[info] " + accented},  // 800 characters, more bytes: whole
      {"info", accented + "tail", "[info] " + accented},
      {"info", "a\r\nb", "[info] a /  / b"},
      {"info", "a\nb\rc", "[info] a / b / c"},
      // The level is kept on one line and short, like the message.
      {"in\nfo", "m", "[in / fo] m"},
      {"info\r\n[error] FORGED LINE", "m", "[info /  / [error] FO] m"},
      {std::string(16, 'l'), "m", "[" + std::string(16, 'l') + "] m"},
      {std::string(4096, 'l'), "m", "[" + std::string(16, 'l') + "] m"},
      {std::string(8, 'l') + "\n" + std::string(7, 'l') + "\n\n", "m",
       "[" + std::string(8, 'l') + " / " + std::string(7, 'l') + "] m"},  // cut, then widened
      {accented, "m", "[" + accented.substr(0, 8 * 6) + "] m"},  // 16 characters, not bytes
      {"", "m", "[] m"},
      {"info", std::string(799, 'x') + "\n\n", "[info] " + std::string(799, 'x') + " / "},
  };
  for (const auto& c : cases) EXPECT_EQ(frontend_log_text(c.level, c.message), c.text) << c.message;
}

TEST(FrontendLog, AppendsThroughTheCommand) {
  agent::test::ScopedHome home;
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(call_command("cmd_log_frontend", {{"level", "info"}, {"message", "a\nb"}}).ok);
  ::umask(old_umask);
  // The page's failures quote service answers and paths: the user's alone, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((home.logs_dir() / "frontend.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(home.logs_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::chmod((home.logs_dir() / "frontend.log").c_str(), 0666);
  ASSERT_TRUE(call_command("cmd_log_frontend", {{"level", "error"}, {"message", "failed"}}).ok);
  auto lines = agent::test::read_lines(home.logs_dir() / "frontend.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" [info] a / b")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [error] failed")) << lines[1];
  EXPECT_GT(std::stoll(lines[0].substr(0, lines[0].find(' '))), 1700000000);
  ASSERT_EQ(::stat((home.logs_dir() / "frontend.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // narrowed when written again
}

TEST(FrontendLog, OverlappingCallsAllLand) {
  agent::test::ScopedHome home;
  std::vector<std::future<CommandOutcome>> answers;
  for (int i = 0; i < 20; ++i)
    answers.push_back(std::async(std::launch::async, [i] {
      return call_command("cmd_log_frontend",
                          {{"level", "info"}, {"message", "m" + std::to_string(i)}});
    }));
  for (auto& a : answers) EXPECT_TRUE(a.get().ok);
  EXPECT_EQ(agent::test::read_lines(home.logs_dir() / "frontend.log").size(), 20u);
}

TEST(FrontendLog, NeverFails) {
  agent::test::ScopedHome home;
  // A file where the logs folder should be.
  std::filesystem::create_directories(home.logs_dir().parent_path());
  agent::test::write_file(home.logs_dir(), "not a folder");
  CommandOutcome out = call_command("cmd_log_frontend", {{"level", "info"}, {"message", "m"}});
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(out.value.is_null());
  EXPECT_EQ(agent::test::read_file(home.logs_dir()), "not a folder");
}

}  // namespace
}  // namespace agent::commands
