#include "x11/window_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/temp_dir.h"
#include "support/x_fixture.h"
#include "x11/window_probe_io_guard.h"

namespace agent::x11 {
namespace {

using namespace std::string_literals;
using test::FakeWindowManager;
using test::PrivateXServer;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Utf8Text, WmClassGivesTheLastNonEmptyPieceOfValidText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"navigator\0Firefox\0"s, "Firefox"},
      {"xterm\0"s, "xterm"},
      {"\0\0"s, ""},
      {"", ""},
      {"only"s, "only"},
      {"a\0\0b\0\0"s, "b"},
      {"inst\0Cl\xE9s\0"s, ""},  // Latin-1, not UTF-8: no application at all
      {"inst\0Cl\xC3\xA9s\0"s, "Cl\xC3\xA9s"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_name_from_wm_class(c.in), c.out) << c.in;
}

TEST(WindowProbe, WithoutAnyDisplayAnswersNothingAndZero) {
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  auto before = time_text::Clock::now();
  ActiveWindowSample s = active_window_probe(300);
  EXPECT_FALSE(s.window_title);
  EXPECT_FALSE(s.app_name);
  EXPECT_FALSE(s.domain);
  EXPECT_EQ(s.idle_seconds, 0u);
  EXPECT_FALSE(s.is_idle);
  EXPECT_GE(s.captured_at, before);
  EXPECT_TRUE(active_window_probe(0).is_idle);  // 0 >= 0
}

TEST(WindowProbe, AServerThatHasGoneAwayAnswersNothingAndZero) {
  test::ClosingXServer server;
  ActiveWindowSample s = active_window_probe(1);
  EXPECT_FALSE(s.window_title);
  EXPECT_FALSE(s.app_name);
  EXPECT_EQ(s.idle_seconds, 0u);
}

TEST(XCallGuard, AWriteToAClosedConnectionDoesNotKillTheProcess) {
  // The test main ignores SIGPIPE; the guard must hold with the default action in place.
  struct sigaction dfl {
  }, before{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &before);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  {
    GuardedXCalls guard;
    EXPECT_EQ(write(fds[0], "x", 1), -1);  // raises SIGPIPE on this thread
    EXPECT_EQ(errno, EPIPE);
  }
  close(fds[0]);
  sigset_t mask, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE)) << "the thread's mask is restored";
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the signal was taken, not left pending";
  sigaction(SIGPIPE, &before, nullptr);
}

class ProbeOnXvfb : public ::testing::Test {
 protected:
  PrivateXServer server_;
  FakeWindowManager wm_;

  // A mapped window with the usual properties, made active.
  xcb_window_t active_window(std::string_view wm_class, std::string_view title) {
    xcb_window_t w = wm_.create_window();
    wm_.set_wm_class(w, wm_class);
    wm_.set_net_wm_name(w, title);
    wm_.set_active(w);
    return w;
  }
};

TEST_F(ProbeOnXvfb, ReadsTheActiveWindowsTitleAndClassName) {
  active_window("gnome-terminal-server\0Gnome-terminal\0"s, "build \xE2\x80\x94 ninja");
  ActiveWindowSample s = active_window_probe(300);
  EXPECT_EQ(s.app_name, "Gnome-terminal");
  EXPECT_EQ(s.window_title, "build \xE2\x80\x94 ninja");
  EXPECT_FALSE(s.domain);
  EXPECT_FALSE(s.is_idle);
  EXPECT_LT(s.idle_seconds, 300u);

  // The probe follows the active window; nothing is kept from the call before.
  active_window("code\0Code\0"s, "main.cpp");
  s = active_window_probe(300);
  EXPECT_EQ(s.app_name, "Code");
  EXPECT_EQ(s.window_title, "main.cpp");
}

TEST_F(ProbeOnXvfb, NoWindowWithoutEwmhOrWithoutAnActiveWindow) {
  // A fresh server has no _NET_ACTIVE_WINDOW atom: a window manager without EWMH.
  xcb_window_t w = wm_.create_window();
  wm_.set_wm_class(w, "a\0A\0"s);
  EXPECT_FALSE(active_window_probe(300).app_name);

  wm_.set_active(XCB_WINDOW_NONE);
  ActiveWindowSample s = active_window_probe(0);
  EXPECT_FALSE(s.app_name);
  EXPECT_FALSE(s.window_title);
  EXPECT_TRUE(s.is_idle);  // the idle part still answers

  // The active window has disappeared before the probe asks for its properties.
  w = active_window("gone\0Gone\0"s, "gone");
  wm_.destroy_window(w);
  s = active_window_probe(300);
  EXPECT_FALSE(s.app_name);
  EXPECT_FALSE(s.window_title);
}

TEST_F(ProbeOnXvfb, ClassValuesGiveTheApplicationOrNone) {
  struct Case {
    std::string wm_class;
    std::optional<std::string> app;
  } cases[] = {
      {"navigator\0Firefox\0"s, "Firefox"},
      {"xterm\0"s, "xterm"},
      {"\0\0"s, std::nullopt},
      {"", std::nullopt},
      {"inst\0Cl\xFFss\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    active_window(c.wm_class, "title");
    ActiveWindowSample s = active_window_probe(300);
    EXPECT_EQ(s.app_name, c.app) << c.wm_class;
    EXPECT_EQ(s.window_title, "title") << "the title is read whatever the class says";
  }
}

TEST_F(ProbeOnXvfb, TitlesKeepTheirValidPartsAndEmptyOnesAreAbsent) {
  active_window("a\0A\0"s, "r\xE9sum\xE9.txt");
  EXPECT_EQ(active_window_probe(300).window_title,
            "r"s + std::string(kFffd) + "sum" + std::string(kFffd) + ".txt");
  active_window("a\0A\0"s, "");
  EXPECT_FALSE(active_window_probe(300).window_title);
}

TEST_F(ProbeOnXvfb, WmNameIsReadOnlyWhenNetWmNameCannotBeAskedFor) {
  // No _NET_WM_NAME atom on the server yet: the request fails and WM_NAME stands in.
  xcb_window_t w = wm_.create_window();
  wm_.set_wm_class(w, "legacy\0Legacy\0"s);
  wm_.set_wm_name(w, "old-style title");
  wm_.set_active(w);
  EXPECT_EQ(active_window_probe(300).window_title, "old-style title");

  // Once the atom exists, a window without the property has an empty (absent) title.
  wm_.atom("_NET_WM_NAME");
  ActiveWindowSample s = active_window_probe(300);
  EXPECT_FALSE(s.window_title);
  EXPECT_EQ(s.app_name, "Legacy");
}

TEST_F(ProbeOnXvfb, ValuesOfTheWrongFormatOrTypeCountAsEmpty) {
  xcb_window_t w = wm_.create_window();
  wm_.set_property(w, XCB_ATOM_WM_CLASS, wm_.atom("UTF8_STRING"), "a\0A\0"s);
  wm_.set_property(w, wm_.atom("_NET_WM_NAME"), XCB_ATOM_CARDINAL, "abcdefgh", 32);
  wm_.set_active(w);
  ActiveWindowSample s = active_window_probe(300);
  EXPECT_FALSE(s.app_name);
  EXPECT_FALSE(s.window_title);
}

TEST_F(ProbeOnXvfb, LongValuesAreCutAt4096Bytes) {
  active_window("a\0"s + std::string(5000, 'C') + "\0"s, std::string(6000, 't'));
  ActiveWindowSample s = active_window_probe(300);
  EXPECT_EQ(s.window_title, std::string(4096, 't'));
  EXPECT_EQ(s.app_name, std::string(4094, 'C'));

  // Cut inside a two-byte character: the title ends with U+FFFD, the class is invalid.
  std::string long_class = std::string(4095, 'c') + "\xC3\xA9";
  active_window(long_class, std::string(4095, 't') + "\xC3\xA9");
  s = active_window_probe(300);
  EXPECT_EQ(s.window_title, std::string(4095, 't') + std::string(kFffd));
  EXPECT_FALSE(s.app_name);
}

TEST(WindowProbeIdle, ThresholdDecidesIdlenessAndAMissingExtensionGivesZero) {
  {
    PrivateXServer server;
    EXPECT_TRUE(active_window_probe(0).is_idle);
    ActiveWindowSample s = active_window_probe(3600);
    EXPECT_FALSE(s.is_idle);
    EXPECT_LT(s.idle_seconds, 3600u);
  }
  {
    PrivateXServer server({"-extension", "MIT-SCREEN-SAVER"});
    FakeWindowManager wm;
    xcb_window_t w = wm.create_window();
    wm.set_wm_class(w, "a\0A\0"s);
    wm.set_active(w);
    ActiveWindowSample s = active_window_probe(1);
    EXPECT_EQ(s.idle_seconds, 0u);
    EXPECT_FALSE(s.is_idle);
    EXPECT_EQ(s.app_name, "A");
  }
}

}  // namespace
}  // namespace agent::x11
