#include "service/running_timer.h"

#include <gtest/gtest.h>

namespace agent::service {
namespace {

using nlohmann::json;

TEST(RunningTimerFromJson, ReadsOnlyTextMembersOfAnObject) {
  struct Case {
    const char* answer;
    const char* expected;  // the JSON form
  } cases[] = {
      {"null", R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {"{}", R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {R"([{"startTime":"2026-03-01T08:00:00Z"}])",
       R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {R"("2026-03-01T08:00:00Z")",
       R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {"true", R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
      {R"({"startTime":"2026-03-01T08:00:00Z","description":"Bugs","id":"e-1","endTime":null,
          "running":false,"projectId":"p"})",
       R"({"running":true,"startTime":"2026-03-01T08:00:00Z","description":"Bugs","entryId":"e-1"})"},
      // Not parsed: any text counts, the empty one too.
      {R"({"startTime":""})",
       R"({"running":true,"startTime":"","description":null,"entryId":null})"},
      {R"({"startTime":"not a time","id":42,"description":7})",
       R"({"running":true,"startTime":"not a time","description":null,"entryId":null})"},
      {R"({"startTime":null,"description":"d","id":"e"})",
       R"({"running":false,"startTime":null,"description":"d","entryId":"e"})"},
      {R"({"startTime":{"at":"x"},"description":["d"],"id":null})",
       R"({"running":false,"startTime":null,"description":null,"entryId":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(running_timer_to_json(running_timer_from_json(json::parse(c.answer))).dump(),
              c.expected)
        << c.answer;
  }
}

TEST(RunningTimerFromJson, KeepsTextsUnchanged) {
  auto timer = running_timer_from_json(json::parse(
      R"({"startTime":" 2026-03-01T08:00:00+02:00 ","description":"  é\n","id":"a b"})"));
  EXPECT_TRUE(timer.running);
  EXPECT_EQ(timer.start_time, " 2026-03-01T08:00:00+02:00 ");
  EXPECT_EQ(timer.description, "  é\n");
  EXPECT_EQ(timer.entry_id, "a b");
}

}  // namespace
}  // namespace agent::service
