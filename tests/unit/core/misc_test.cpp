#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/error.h"
#include "core/failure_hook.h"
#include "core/uuid.h"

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
