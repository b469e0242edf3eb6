// What the views may load, how an answer to a page is written, and where objects that hold
// WebKit references are let go of; the tray's icon folders.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/tray.h"
#include "support/temp_dir.h"

namespace agent::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(ReplyBody, ReplacesInvalidBytesInSuccessesAndErrorsAlike) {
  const std::string bad = "caf\xC3 \xFF!";  // a cut two-byte sequence and a stray byte
  const std::string replaced = "caf\xEF\xBF\xBD \xEF\xBF\xBD!";
  struct Case {
    const char* what;
    bool ok;
    ordered_json value;
    json expected;
  } cases[] = {
      {"error text", false, bad, {{"ok", false}, {"error", replaced}}},
      {"error value that is not a text",
       false,
       ordered_json{{"detail", bad}},
       {{"ok", false}, {"error", json{{"detail", replaced}}.dump()}}},
      {"success",
       true,
       ordered_json{{"z", bad}, {"a", 1}},
       {{"ok", true}, {"json", "{\"z\":\"" + replaced + "\",\"a\":1}"}}},
      {"valid text stays as it is",
       false,
       "déjà vu — ✓",
       {{"ok", false}, {"error", "déjà vu — ✓"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    ASSERT_NO_THROW(body = reply_body(c.ok, c.value));
    EXPECT_EQ(json::parse(body), c.expected);
  }
}

TEST(Navigation, TheViewsStayOnTheAppsPagesAndClickedLinksGoOutside) {
  using V = NavigationVerdict;
  struct Case {
    const char* what;
    NavigationRequest request;
    V verdict;
  } cases[] = {
      {"own page", {"pelmitrax://localhost/index.html"}, V::Load},
      {"own page, reload or link",
       {"pelmitrax://localhost/mini-timer.html", false, true, true},
       V::Load},
      {"script to a loopback page", {"http://127.0.0.1:8080/x"}, V::Refuse},
      {"script's synthetic click on a web link",
       {"https://example.com/", false, true, false},
       V::Refuse},
      {"dropped file", {"file:///etc/passwd"}, V::Refuse},
      {"other host on the app's scheme", {"pelmitrax://evil/index.html"}, V::Refuse},
      {"look-alike host", {"pelmitrax://localhost.evil/index.html"}, V::Refuse},
      {"blank page", {"about:blank"}, V::Refuse},
      {"user clicks a web link", {"https://example.com/docs", false, true, true}, V::OpenOutside},
      {"user clicks a mail link", {"mailto:help@example.com", false, true, true}, V::OpenOutside},
      {"user clicks a file link", {"file:///etc/passwd", false, true, true}, V::Refuse},
      {"user clicks a link to a custom handler", {"steam://run/1", false, true, true}, V::Refuse},
      {"window.open", {"http://127.0.0.1:8080/x", true, false, true}, V::Refuse},
      {"window.open of an own page",
       {"pelmitrax://localhost/index.html", true, false, false},
       V::Refuse},
      {"user clicks a target=_blank web link",
       {"http://example.com/", true, true, true},
       V::OpenOutside},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_verdict(c.request), c.verdict) << c.what;
}

TEST(Navigation, OnlyWebAndMailLinksCanBeOpened) {
  for (const char* uri : {"http://example.com/", "https://example.com/a?b#c", "mailto:a@b.c"})
    EXPECT_TRUE(is_openable_link(uri)) << uri;
  for (const char* uri : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
                          "pelmitrax://localhost/index.html", "example.com", "", "ftp://x/"})
    EXPECT_FALSE(is_openable_link(uri)) << uri;
  EXPECT_THROW(open_link("file:///etc/passwd"), std::exception);
}

// Objects holding WebKit references travel through worker threads inside command closures;
// whichever thread drops the last reference, the object itself goes on the main thread.
TEST(MainThread, ASharedObjectDroppedOnAWorkerIsDestroyedOnTheMainThread) {
  struct Probe {
    std::thread::id* destroyed_on;
    GMainLoop* loop_to_quit;
    ~Probe() {
      *destroyed_on = std::this_thread::get_id();
      if (loop_to_quit) g_main_loop_quit(loop_to_quit);
    }
  };
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id on_worker, on_main;
  std::thread worker;
  bool main_drop_was_at_once = false;
  post_to_main([&] {
    // Dropped on the main thread itself: destroyed at once.
    auto here = make_main_thread_shared<Probe>(&on_main, nullptr);
    here.reset();
    main_drop_was_at_once = on_main == std::this_thread::get_id();
    auto probe = make_main_thread_shared<Probe>(&on_worker, loop);
    worker = std::thread([probe = std::move(probe)]() mutable { probe.reset(); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  EXPECT_TRUE(main_drop_was_at_once);
  EXPECT_EQ(on_worker, std::this_thread::get_id());
}

TEST(TrayFolders, OnlyFoldersOfProcessesNoLongerRunningAreCleared) {
  test::TempDir dir;
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  auto folder = [&](const std::string& name) {
    std::filesystem::create_directories(dir / name);
    test::write_file(dir / name / "main-tray-icon.png", "png");
    return dir / name;
  };
  auto of_dead = folder(kTrayFolderPrefix + std::to_string(dead));
  auto of_init = folder(std::string(kTrayFolderPrefix) + "1");  // always running
  auto own = folder(kTrayFolderPrefix + std::to_string(getpid()));
  auto unrelated = folder(std::string(kTrayFolderPrefix) + "12x");

  clear_stale_tray_folders(dir.path().string());
  EXPECT_FALSE(std::filesystem::exists(of_dead));
  EXPECT_TRUE(std::filesystem::exists(of_init / "main-tray-icon.png"));
  EXPECT_TRUE(std::filesystem::exists(own / "main-tray-icon.png"));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
}

}  // namespace
}  // namespace agent::shell
