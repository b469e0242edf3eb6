// The service commands as the pages reach them: by name through dispatch_command, with the
// bridge's argument rules applied before the handler runs.
#include "commands/dispatch.h"

#include <future>

#include "service_fixture.h"

namespace agent::service::test {
namespace {

using fake::Reply;
using nlohmann::json;

class ServiceDispatch : public ServiceCommandTest {
 protected:
  commands::CommandOutcome call(const std::string& name, json args = json::object()) {
    if (commands::find_command(name) == nullptr) {
      ADD_FAILURE() << name << " is not in the command table";
      return {false, json(nullptr)};
    }
    auto answer = std::make_shared<std::promise<commands::CommandOutcome>>();
    auto future = answer->get_future();
    commands::CommandRequest request;
    request.name = name;
    request.args = std::move(args);
    request.window = "mini-timer";
    request.respond = [answer](commands::CommandOutcome outcome) {
      answer->set_value(std::move(outcome));
    };
    EXPECT_TRUE(commands::dispatch_command(std::move(request)));
    if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {false, json(nullptr)};
    }
    return future.get();
  }

  void SetUp() override {
    for (const char* name :
         {"cmd_timer_start", "cmd_timer_stop", "cmd_timer_status", "cmd_timer_update_description",
          "cmd_today_tracked_seconds", "cmd_list_projects", "cmd_list_tasks"}) {
      if (commands::find_command(name) == nullptr)
        GTEST_SKIP() << name << " is not in the command table yet";
    }
    pair();
  }
};

TEST_F(ServiceDispatch, EachCommandAnswersItsValue) {
  service.set_reply("GET /timer/",
                    Reply::json(200, {{"startTime", "2026-03-01T08:00:00Z"}, {"id", "e1"}}));
  service.set_reply("GET /time-entries",
                    Reply::json(200, json::parse(R"({"items":[{"durationSeconds":90}]})")));
  service.set_reply("GET /projects", Reply::json(200, json::parse(R"([{"id":"p1","name":"A"}])")));
  service.set_reply("GET /projects/{}/tasks", Reply::json(200, json::parse(R"([{"id":"t1"}])")));
  struct Case {
    const char* name;
    json args;
    nlohmann::ordered_json value;  // compared in key order: the page sees keys as written
  } cases[] = {
      {"cmd_timer_start", json::object(), nullptr},
      {"cmd_timer_start", {{"description", nullptr}}, nullptr},
      {"cmd_timer_start", {{"description", " d "}, {"other", 1}}, nullptr},
      {"cmd_timer_stop", json::object(), nullptr},
      {"cmd_timer_status",
       json::object(),
       {{"running", true},
        {"startTime", "2026-03-01T08:00:00Z"},
        {"description", nullptr},
        {"entryId", "e1"}}},
      {"cmd_timer_update_description", {{"entryId", "e1"}, {"description", ""}}, nullptr},
      {"cmd_today_tracked_seconds", json::object(), 90},
      {"cmd_list_projects", json::object(),
       nlohmann::ordered_json::parse(R"([{"id":"p1","name":"A"}])")},
      {"cmd_list_tasks",
       {{"projectId", "p1"}},
       nlohmann::ordered_json::parse(R"j([{"id":"t1","name":"(unnamed)"}])j")},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.name, c.args);
    EXPECT_TRUE(outcome.ok) << c.name << " " << outcome.value.dump();
    EXPECT_EQ(outcome.value, c.value) << c.name;
  }
  std::vector<std::string> bodies;
  for (const auto& r : service.requests_to("POST /timer/start")) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"billable":false,"description":""})",
                                              R"({"billable":false,"description":""})",
                                              R"({"billable":false,"description":" d "})"}));
}

TEST_F(ServiceDispatch, ArgumentsAreCheckedBeforeAnyRequest) {
  struct Case {
    const char* name;
    json args;
    const char* error_prefix;
  } cases[] = {
      {"cmd_list_tasks", json::object(),
       "invalid args `projectId` for command `cmd_list_tasks`: command cmd_list_tasks missing "
       "required key projectId"},
      {"cmd_list_tasks",
       {{"projectId", 7}},
       "invalid args `projectId` for command `cmd_list_tasks`: "},
      {"cmd_timer_update_description",
       {{"entryId", "e1"}},
       "invalid args `description` for command `cmd_timer_update_description`: command "
       "cmd_timer_update_description missing required key description"},
      {"cmd_timer_update_description",
       {{"description", "d"}},
       "invalid args `entryId` for command `cmd_timer_update_description`: command "
       "cmd_timer_update_description missing required key entryId"},
      {"cmd_timer_update_description",
       {{"entryId", nullptr}, {"description", "d"}},
       "invalid args `entryId` for command `cmd_timer_update_description`: "},
      {"cmd_timer_start",
       {{"description", 5}},
       "invalid args `description` for command `cmd_timer_start`: "},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.name, c.args);
    EXPECT_FALSE(outcome.ok) << c.name;
    ASSERT_TRUE(outcome.value.is_string()) << c.name;
    EXPECT_TRUE(outcome.value.get<std::string>().starts_with(c.error_prefix)) << outcome.value;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceDispatch, FailuresReachThePageAsTheirText) {
  service.set_reply("POST /timer/stop", Reply::status_only(409));
  auto outcome = call("cmd_timer_stop");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "HTTP 409 Conflict on POST /timer/stop");
}

}  // namespace
}  // namespace agent::service::test
