// Set-up rules that need no window: notification texts, the "--minimised" match, the tray
// menu, and how a page call reaches the program's commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "app/setup.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(ScreenshotNotification, UsesTheSingularBelowTwo) {
  EXPECT_EQ(app::screenshots_synced_body(0), "A screenshot has been synced with Pelmitrax.");
  EXPECT_EQ(app::screenshots_synced_body(1), "A screenshot has been synced with Pelmitrax.");
  EXPECT_EQ(app::screenshots_synced_body(2), "2 screenshots synced with Pelmitrax.");
  EXPECT_EQ(app::screenshots_synced_body(4294967295u),
            "4294967295 screenshots synced with Pelmitrax.");
}

TEST(MinimisedArgument, MatchesOnlyTheWholeArgument) {
  struct Case {
    std::vector<std::string> args;
    bool minimised;
  } cases[] = {
      {{"agent", "--minimised"}, true},
      {{"agent", "x", "--minimised"}, true},
      {{"agent"}, false},
      {{"agent", "--minimized"}, false},
      {{"agent", "-minimised"}, false},
      {{"agent", "--minimised=1"}, false},
      {{"agent", "--Minimised"}, false},
      {{"agent", " --minimised"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::has_minimised_arg(c.args), c.minimised) << c.args.back();
}

TEST(TrayMenu, HasTheFiveItemsInOrder) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& i : app::tray_menu_items()) items.emplace_back(i.id, i.label);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {"show", "Open Pelmitrax"},
                       {"mini-timer", "Afficher mini-timer flottant"},
                       {"start", "Start tracking"},
                       {"stop", "Stop tracking"},
                       {"quit", "Quit Pelmitrax"}}));
}

// The shell hands over name, arguments and window; the answer comes back through its responder.
TEST(PageCommandHandler, DispatchesToTheProgramsCommandsAndRelaysTheirAnswers) {
  test::ScopedHome home;
  std::unique_ptr<shell::App> no_app;  // the shell is not built here
  shell::InvokeHandler handle = app::page_command_handler(tracker::AppState{}, no_app);
  using Answer = std::pair<bool, nlohmann::ordered_json>;
  auto call = [&](const std::string& name, const nlohmann::json& args) -> std::optional<Answer> {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    bool handled = handle(name, args, "main", [promise](bool ok, nlohmann::ordered_json value) {
      promise->set_value({ok, std::move(value)});
    });
    if (!handled) return std::nullopt;
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return Answer{false, "(no answer)"};
    }
    return answer.get();
  };

  EXPECT_EQ(call("cmd_Status", nlohmann::json::object()), std::nullopt);
  EXPECT_EQ(call("cmd_log_frontend", {{"level", "info"}, {"message", "from the page"}}),
            Answer(true, nullptr));
  auto lines = test::read_lines(home.logs_dir() / "frontend.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[info] from the page")) << lines[0];
  auto refused = call("cmd_log_frontend", {{"level", "info"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->first);
  EXPECT_EQ(refused->second.get<std::string>().rfind("invalid args `message`", 0), 0u)
      << refused->second;
  // The running App travels with the request; without one the window commands refuse.
  EXPECT_EQ(call("cmd_show_mini_timer", nlohmann::json::object()),
            Answer(false, "the application is not running"));
}

}  // namespace
}  // namespace agent
