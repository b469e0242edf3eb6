#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/failure_hook.h"
#include "core/uuid.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(Uuid, IsVersion7LowerCaseHyphenatedAndTimeOrdered) {
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::string previous_ms;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v7();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(seen.insert(id).second);
    std::string ms = id.substr(0, 8) + id.substr(9, 4);
    EXPECT_GE(ms, previous_ms);
    previous_ms = ms;
  }
}

TEST(Error, OutermostMessageIsWhatCallersSeeAndTheChainKeepsTheRest) {
  try {
    with_context("reading /x/settings.json", [] { throw Error("permission denied"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(outermost_message(e), "reading /x/settings.json");
    EXPECT_EQ(error_chain(e), "reading /x/settings.json: permission denied");
  }
}

TEST(FailureHook, PanicLineTexts) {
  EXPECT_EQ(panic_line({"src/app/run.cpp:42", "boom"}), "PANIC at src/app/run.cpp:42: boom");
  EXPECT_EQ(panic_line({std::nullopt, std::nullopt}),
            "PANIC at <unknown location>: <non-string panic payload>");
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// Each case dies in a child process; its PANIC line must reach the startup log first.
class FailureHookDeath : public ::testing::Test {
 protected:
  // The default "fast" style forks without re-running the test, so the child keeps this HOME.
  std::string last_log_line() {
    auto lines = test::read_lines(home_.logs_dir() / "startup.log");
    return lines.empty() ? "" : lines.back().substr(lines.back().find(' ') + 1);
  }
  test::ScopedHome home_;
};

TEST_F(FailureHookDeath, AnUncaughtExceptionOnAnyThreadWritesPanicThenAborts) {
  EXPECT_DEATH(
      {
        install_failure_hook();
        std::thread([] { throw std::runtime_error("worker broke"); }).join();
      },
      "worker broke");
  EXPECT_EQ(last_log_line(), "PANIC at <unknown location>: worker broke");
}

TEST_F(FailureHookDeath, ANonTextPayloadIsNamedAsSuch) {
  EXPECT_DEATH(
      {
        install_failure_hook();
        std::thread([] { throw 42; }).join();
      },
      "");
  EXPECT_EQ(last_log_line(), "PANIC at <unknown location>: <non-string panic payload>");
}

TEST_F(FailureHookDeath, FatalRecordsItsSourceLocation) {
  EXPECT_DEATH(
      {
        install_failure_hook();
        fatal("invariant broken");
      },
      "invariant broken");
  std::string text = last_log_line();
  EXPECT_TRUE(text.starts_with("PANIC at ")) << text;
  // The source file as the build recorded it, then the line number.
  EXPECT_TRUE(std::regex_search(text, std::regex("misc_test\\.cpp:[0-9]+: "))) << text;
  EXPECT_TRUE(text.ends_with(": invariant broken")) << text;
}

}  // namespace
}  // namespace agent
