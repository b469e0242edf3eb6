#include "service/list_entries.h"

#include "service_fixture.h"

namespace agent::service::test {
namespace {

using fake::Reply;
using nlohmann::json;

class ListCommands : public ServiceCommandTest {};

TEST_F(ListCommands, ProjectsAreReducedToIdAndName) {
  pair();
  service.set_reply("GET /projects", Reply::text(200, R"([
      {"id":"p2","name":"Beta","color":"red"},
      {"id":7,"name":"numeric id"},
      {"id":"","name":null},
      {"id":"p1"},
      {"id":"p2","name":"Beta"}])",
                                                 "application/json"));
  EXPECT_EQ(
      cmd_list_projects().dump(),
      R"j([{"id":"p2","name":"Beta"},{"id":"","name":"(unnamed)"},{"id":"p1","name":"(unnamed)"},{"id":"p2","name":"Beta"}])j");
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/projects");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("x-workspace-id"), "ws-1");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
}

TEST_F(ListCommands, AnswersThatAreNotArraysGiveEmptyLists) {
  pair();
  for (const char* body : {"[]", R"({"items":[{"id":"p1","name":"A"}]})", "null", R"("p1")", "5"}) {
    service.push_reply("GET /projects", Reply::text(200, body, "application/json"));
    EXPECT_EQ(cmd_list_projects().dump(), "[]") << body;
  }
}

TEST_F(ListCommands, TasksAreReadBelowTheProjectIdAsOnePathSegment) {
  pair();
  struct Case {
    const char* project_id;
    const char* path;
  } cases[] = {
      {"p1", "/api/projects/p1/tasks"},
      {"", "/api/projects//tasks"},
      {"p 1", "/api/projects/p%201/tasks"},
      {" p1 ", "/api/projects/%20p1%20/tasks"},
      {"../../me?x#y", "/api/projects/..%2F..%2Fme%3Fx%23y/tasks"},
  };
  service.set_reply("GET /projects/{}/tasks",
                    Reply::json(200, json::parse(R"([{"id":"t1","name":"Write"}])")));
  for (const auto& c : cases) {
    service.clear_requests();
    auto answer = cmd_list_tasks(c.project_id).dump();
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u) << c.project_id;
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(answer, R"([{"id":"t1","name":"Write"}])") << c.project_id;
  }
  service.clear_requests();
  EXPECT_EQ(error_of([] { cmd_list_tasks("."); }), "refusing \".\" as an id in a URL path");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ListCommands, FailuresNameThePathAsReceived) {
  pair();
  struct Case {
    const char* endpoint;
    Reply reply;
    std::function<void()> call;
    const char* error;
  } cases[] = {
      {"GET /projects/{}/tasks", Reply::json(404, {{"error", "no project"}}),
       [] { cmd_list_tasks("p 1"); }, "HTTP 404 Not Found on GET /projects/p 1/tasks"},
      {"GET /projects", Reply::json(500, {{"error", "boom"}}), [] { cmd_list_projects(); },
       "HTTP 500 Internal Server Error on GET /projects"},
      {"GET /projects", Reply::json(401, {{"error", "unauthorized"}}), [] { cmd_list_projects(); },
       "HTTP 401 Unauthorized on GET /projects"},
      {"GET /projects", Reply::text(200, "<html>maintenance</html>", "text/html"),
       [] { cmd_list_projects(); },
       "unreadable response from GET /projects: error decoding response body"},
      {"GET /projects/{}/tasks", Reply::status_only(200), [] { cmd_list_tasks("p1"); },
       "unreadable response from GET /projects/p1/tasks: error decoding response body"},
      {"GET /projects", Reply::truncated_body(200, R"([{"id":"p1")"), [] { cmd_list_projects(); },
       "unreadable response from GET /projects: error decoding response body"},
  };
  for (auto& c : cases) {
    service.push_reply(c.endpoint, std::move(c.reply));
    EXPECT_EQ(error_of(c.call), c.error);
  }
}

TEST_F(ListCommands, TransportFailuresNameThePath) {
  pair();
  service.set_reply("GET /projects/{}/tasks", Reply::drop());
  EXPECT_EQ(error_of([] { cmd_list_tasks("p 1"); }),
            "network error on GET /projects/p 1/tasks: error sending request for url (" +
                service.base_url() + "/projects/p%201/tasks)");
}

}  // namespace
}  // namespace agent::service::test
