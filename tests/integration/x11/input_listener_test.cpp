#include "x11/input_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/log.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_fixture.h"

// After gtest: Xlib's None macro would break its headers.
#include <X11/Xlib.h>

// Xlib's handler slot, empty until the process first opens a display or sets a handler.
extern "C" XIOErrorHandler _XIOErrorFunction;

namespace agent::x11 {
namespace {

using namespace std::chrono_literals;

// Captures the diagnostic log in a file, readable while the log goes on.
class LogCapture {
 public:
  LogCapture() : fd_(::open((dir_ / "log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600)) {
    log::init("info", false, fd_);
  }
  ~LogCapture() {
    log::init("info", false, 2);
    close(fd_);
  }
  std::string text() const { return test::read_file(dir_ / "log"); }

 private:
  test::TempDir dir_;
  int fd_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CountInputEvent, CountsPressesAndMotionButNeverReleases) {
  struct Case {
    std::uint8_t type;
    std::uint64_t keys, mouse;
  } cases[] = {{2, 1, 0}, {3, 0, 0}, {4, 0, 1}, {5, 0, 0}, {6, 0, 1}, {0, 0, 0}, {7, 0, 0}};
  for (const Case& c : cases) {
    std::atomic<std::uint64_t> keys{0}, mouse{0};
    count_input_event(c.type, keys, mouse);
    EXPECT_EQ(keys, c.keys) << int(c.type);
    EXPECT_EQ(mouse, c.mouse) << int(c.type);
  }
}

class ListenerOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(spawn_activity_listener(keys_, mouse_));
    // Recording has begun once a synthetic motion is seen; start counting from zero then.
    test::FakeInput input;
    int x = 0;
    ASSERT_TRUE(test::wait_until([&] {
      input.move_to(++x % 600, 10);
      return mouse_->load() > 0;
    }));
    settle();
    keys_->store(0);
    mouse_->store(0);
  }

  // Lets events already sent reach the listener.
  void settle() {
    test::FakeInput probe;
    probe.sync();
    std::this_thread::sleep_for(50ms);
  }

  void expect_counts(std::uint64_t keys, std::uint64_t mouse) {
    EXPECT_TRUE(
        test::wait_until([&] { return keys_->load() >= keys && mouse_->load() >= mouse; }, 5s));
    settle();
    EXPECT_EQ(keys_->exchange(0), keys);
    EXPECT_EQ(mouse_->exchange(0), mouse);
  }

  test::PrivateXServer server_;
  SharedCounter keys_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedCounter mouse_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(ListenerOnXvfb, CountsPressesOfKeysButtonsAndWheelAndEachMotion) {
  test::FakeInput input;
  input.click(1);
  expect_counts(0, 1);

  for (int i = 0; i < 3; ++i) input.click(4);  // three wheel notches
  expect_counts(0, 3);

  input.click(3);
  input.click(9);  // a button beyond the usual ones
  expect_counts(0, 2);

  input.type_text("hello");
  expect_counts(5, 0);

  input.key_down("Shift_L");
  input.press_and_release_key("a");
  input.key_up("Shift_L");
  input.sync();
  expect_counts(2, 0);

  input.move_to(100, 100);
  input.move_to(200, 150);
  expect_counts(0, 2);
}

TEST_F(ListenerOnXvfb, EndsWithOneWarningWhenTheServerGoesAway) {
  LogCapture log;
  server_.kill();
  ASSERT_TRUE(
      test::wait_until([&] { return log.text().find("listen failed") != std::string::npos; }));
  std::this_thread::sleep_for(50ms);  // a second line would come at once
  std::string text = log.text();
  EXPECT_EQ(count_of(text, "input hook listen failed: "), 1u) << text;
  EXPECT_NE(
      text.find("WARN  pelmitrax_desktop_agent_lib::activity_capture] input hook listen failed: "
                "the record context could not be enabled"),
      std::string::npos)
      << text;
}

TEST(ActivityListener, FailsToStartWithOneWarningNamingTheKind) {
  struct Case {
    std::vector<std::string> server_args;
    bool display;
    std::string kind;
  } cases[] = {
      {{}, false, "no X display could be opened"},
      {{"-extension", "RECORD"}, true, "the X server lacks the RECORD extension"},
  };
  for (const Case& c : cases) {
    std::optional<test::PrivateXServer> server;
    if (c.display) server.emplace(c.server_args);
    test::ScopedEnv display("DISPLAY", server ? std::optional(server->display()) : std::nullopt);
    LogCapture log;
    auto keys = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto mouse = std::make_shared<std::atomic<std::uint64_t>>(0);
    run_activity_listener(keys, mouse);  // returns at once: nothing to listen to
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "\n"), 1u) << text;
    EXPECT_NE(text.find("WARN  pelmitrax_desktop_agent_lib::activity_capture] input hook listen "
                        "failed: " +
                        c.kind),
              std::string::npos)
        << text;
    EXPECT_EQ(*keys + *mouse, 0u);
  }
}

// The server's refusal of a record context arrives later as an X error. Xlib's default
// handler for it ends the process; the listener must end alone, with one warning.
TEST(ActivityListener, ARefusedRecordContextEndsTheListenerWithOneWarning) {
  struct Case {
    RecordRequest request;
    std::string kind;
  } cases[] = {
      // A client that does not exist.
      {{0x1fe00000, 2, 6},
       "the record context could not be created: the X server refused it "
       "with BadMatch"},
      // A range that ends before it begins.
      {{3, 6, 2},
       "the record context could not be created: the X server refused it with "
       "BadValue"},
  };
  test::PrivateXServer server;
  for (const Case& c : cases) {
    LogCapture log;
    auto keys = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto mouse = std::make_shared<std::atomic<std::uint64_t>>(0);
    run_activity_listener(keys, mouse, c.request);
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "\n"), 1u) << text;
    EXPECT_NE(text.find("WARN  pelmitrax_desktop_agent_lib::activity_capture] input hook listen "
                        "failed: " +
                        c.kind),
              std::string::npos)
        << text;
    EXPECT_EQ(*keys + *mouse, 0u);
  }
  // The process lives on, and a listener started afterwards records as usual.
  auto keys = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto mouse = std::make_shared<std::atomic<std::uint64_t>>(0);
  ASSERT_TRUE(spawn_activity_listener(keys, mouse));
  test::FakeInput input;
  int x = 0;
  EXPECT_TRUE(test::wait_until([&] {
    input.move_to(++x % 600, 10);
    return mouse->load() > 0;
  }));
}

// The first XOpenDisplay of a process installs Xlib's default handler (print and exit) when it
// finds none, with no lock between the look and the install. Replayed in order, in a fresh
// process: a display opened on this thread looks, the listener starts and records, then that
// display's install comes late. The server then goes away: only the listener may end.
TEST(ActivityListener, OutlivesItsServerWhenTheProcessFirstOpensADisplayWhileItStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool none_in_force = _XIOErrorFunction == nullptr;  // what that open sees
        test::PrivateXServer server;
        LogCapture log;
        auto keys = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto mouse = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (!spawn_activity_listener(keys, mouse)) _exit(2);
        {
          test::FakeInput input;
          int x = 0;
          if (!test::wait_until([&] {
                input.move_to(++x % 600, 10);
                return mouse->load() > 0;
              }))
            _exit(3);
        }
        if (none_in_force) XSetIOErrorHandler(nullptr);  // the late install
        server.kill();
        if (!test::wait_until(
                [&] { return log.text().find("listen failed") != std::string::npos; }))
          _exit(4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent::x11
