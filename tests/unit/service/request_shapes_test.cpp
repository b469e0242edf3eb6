#include <gtest/gtest.h>

#include "api/api_client.h"
#include "core/error.h"
#include "service/list_entries.h"
#include "service/timer_commands.h"

namespace agent::service {
namespace {

TEST(TimerStartBody, BillableComesFirstAndTheDescriptionIsSentAsReceived) {
  struct Case {
    bool billable;
    std::optional<std::string> description;
    const char* text;
  } cases[] = {
      {false, std::nullopt, R"({"billable":false,"description":""})"},
      {true, "", R"({"billable":true,"description":""})"},
      {true, "  two  blanks\t", R"({"billable":true,"description":"  two  blanks\t"})"},
      {false, "é \"q\"", R"({"billable":false,"description":"é \"q\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::json_body_text(timer_start_body(c.billable, c.description)), c.text);
  }
}

TEST(ProjectTasksPath, KeepsTheIdInOneSegment) {
  EXPECT_EQ(project_tasks_path("p1"), "/projects/p1/tasks");
  EXPECT_EQ(project_tasks_path(""), "/projects//tasks");
  EXPECT_EQ(project_tasks_path("a b/c?d#e%"), "/projects/a%20b%2Fc%3Fd%23e%25/tasks");
  EXPECT_THROW(project_tasks_path(".."), Error);
}

}  // namespace
}  // namespace agent::service
