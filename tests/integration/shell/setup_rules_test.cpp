// Set-up rules that need no window: notification texts, the "--minimised" match, the tray menu.
#include <gtest/gtest.h>

#include "app/setup.h"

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

}  // namespace
}  // namespace agent
