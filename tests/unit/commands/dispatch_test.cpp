#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "core/error.h"
#include "queue/local_buffer.h"
#include "support/call_command.h"
#include "support/temp_dir.h"
#include "tracker/tracker.h"

namespace agent::commands {
namespace {

using nlohmann::json;
using test::call_command;
using test::error_text;

TEST(Dispatch, UnknownNamesAreNotHandled) {
  for (const char* name : {"cmd_Status", "CMD_GET_SETTINGS", "cmd_get_settings ",
                           " cmd_get_settings", "cmd_get", "", "cmd_nothing"}) {
    std::atomic<bool> answered{false};
    CommandRequest request;
    request.name = name;
    request.respond = [&](CommandOutcome) { answered = true; };
    EXPECT_FALSE(dispatch_command(std::move(request))) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(shell::command_not_found_text("cmd_Status"), "Command cmd_Status not found");
}

TEST(Dispatch, TableNamesAreUnique) {
  std::set<std::string> names;
  for (const auto& entry : command_table())
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  const char* const all[] = {"cmd_start",
                             "cmd_stop",
                             "cmd_status",
                             "cmd_get_settings",
                             "cmd_save_settings",
                             "cmd_set_language",
                             "cmd_set_assignment",
                             "cmd_log_frontend",
                             "cmd_import_connection_code",
                             "cmd_set_token",
                             "cmd_has_token",
                             "cmd_clear_token",
                             "cmd_timer_start",
                             "cmd_timer_stop",
                             "cmd_timer_status",
                             "cmd_timer_update_description",
                             "cmd_today_tracked_seconds",
                             "cmd_list_projects",
                             "cmd_list_tasks",
                             "cmd_show_mini_timer",
                             "cmd_hide_mini_timer"};
  for (const char* name : all) EXPECT_TRUE(find_command(name)) << name;
  EXPECT_EQ(command_table().size(), std::size(all));
}

TEST(Dispatch, StatusReachesThePageWithItsThirteenKeysInOrder) {
  agent::test::TempDir dir;
  queue::Connection db = queue::open_local_buffer(dir.path());
  auto state = tracker::AppState{std::make_shared<tracker::Tracker>(
      tracker::make_tracker(queue::LocalBuffer{std::move(db), dir / "screenshots"}))};
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto answer = promise->get_future();
  CommandRequest request;
  request.name = "cmd_status";
  request.state = state;
  request.respond = [promise](CommandOutcome o) { promise->set_value(std::move(o)); };
  ASSERT_TRUE(dispatch_command(std::move(request)));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  CommandOutcome out = answer.get();
  ASSERT_TRUE(out.ok);
  std::vector<std::string> keys;
  for (auto it = out.value.begin(); it != out.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "running", "started_at", "current_app", "current_window", "idle_seconds",
                      "is_idle", "pending_count", "last_sync_at", "last_sync_uploaded",
                      "last_sync_failed", "last_error", "sync_state", "unsaved_count"}));
}

TEST(Dispatch, ArgumentsAreRefusedBeforeTheHandlerRuns) {
  struct Case {
    const char* name;
    json args;
    std::string text;
  } cases[] = {
      {"cmd_set_language", json::object(),
       "invalid args `language` for command `cmd_set_language`: "
       "command cmd_set_language missing required key language"},
      {"cmd_set_language",
       {{"language", nullptr}},
       "invalid args `language` for command `cmd_set_language`: invalid type: null, expected a "
       "string"},
      {"cmd_set_language",
       {{"Language", "en"}},
       "invalid args `language` for command `cmd_set_language`: "
       "command cmd_set_language missing required key language"},
      {"cmd_set_token",
       {{"token", 5}},
       "invalid args `token` for command `cmd_set_token`: invalid type: integer `5`, expected a "
       "string"},
      {"cmd_import_connection_code",
       {{"code", json::object()}},
       "invalid args `code` for command `cmd_import_connection_code`: invalid type: map, expected "
       "a string"},
      {"cmd_log_frontend",
       {{"level", "info"}},
       "invalid args `message` for command `cmd_log_frontend`: "
       "command cmd_log_frontend missing required key message"},
      {"cmd_log_frontend",
       {{"level", json::array()}, {"message", "m"}},
       "invalid args `level` for command `cmd_log_frontend`: invalid type: sequence, expected a "
       "string"},
      {"cmd_set_assignment",
       {{"billable", "true"}},
       "invalid args `billable` for command `cmd_set_assignment`: "
       "invalid type: string \"true\", expected a boolean"},
      {"cmd_set_assignment",
       {{"projectId", 12}},
       "invalid args `projectId` for command `cmd_set_assignment`: "
       "invalid type: integer `12`, expected a string"},
      {"cmd_save_settings", json::object(),
       "invalid args `settings` for command `cmd_save_settings`: "
       "command cmd_save_settings missing required key settings"},
      {"cmd_save_settings",
       {{"settings", {{"api_base_url", "u"}}}},
       "invalid args `settings` for command `cmd_save_settings`: missing field "
       "`idle_threshold_seconds`"},
      {"cmd_save_settings",
       {{"settings", json::array()}},
       "invalid args `settings` for command `cmd_save_settings`: "
       "invalid type: sequence, expected struct AgentSettings"},
      {"cmd_save_settings",
       {{"settings",
         {{"api_base_url", "u"},
          {"idle_threshold_seconds", 1},
          {"capture_interval_seconds", 1},
          {"autostart", false},
          {"screenshot_jpeg_quality", 300}}}},
       "invalid args `settings` for command `cmd_save_settings`: invalid value: integer `300`, "
       "expected u8"},
  };
  agent::test::ScopedHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    CommandOutcome outcome = call_command(c.name, c.args);
    EXPECT_EQ(error_text(outcome), c.text);
  }
  // No handler ran: nothing was saved.
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json"));
}

TEST(Dispatch, OptionalArgumentsTakeNullAbsentOrTheirType) {
  CommandEntry entry{
      "cmd_probe",
      {{"t", ArgType::OptionalText}, {"b", ArgType::OptionalBool}, {"r", ArgType::Text}},
      nullptr};
  DecodedArgs a = decode_args(entry, {{"r", ""}, {"t", nullptr}, {"extra", 1}});
  EXPECT_EQ(a.optional_text("t"), std::nullopt);
  EXPECT_EQ(a.optional_bool("b"), std::nullopt);
  EXPECT_EQ(a.text("r"), "");
  a = decode_args(entry, {{"r", "x"}, {"t", " v "}, {"b", false}});
  EXPECT_EQ(a.optional_text("t"), " v ");
  EXPECT_EQ(a.optional_bool("b"), false);
}

TEST(Dispatch, HandlerFailuresAnswerTheOutermostMessage) {
  CommandEntry entry{"cmd_probe", {}, [](const DecodedArgs&, const CommandRequest&) -> json {
                       try {
                         throw Error("inner");
                       } catch (...) {
                         rethrow_with_context("outer");
                       }
                     }};
  CommandOutcome outcome = run_command(entry, CommandRequest{});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, json("outer"));
}

TEST(Dispatch, CallsRunConcurrently) {
  // Many calls in flight at once all answer; none waits for another to be read.
  agent::test::ScopedHome home;
  std::vector<std::future<CommandOutcome>> answers;
  for (int i = 0; i < 32; ++i)
    answers.push_back(
        std::async(std::launch::async, [] { return call_command("cmd_get_settings"); }));
  for (auto& a : answers) EXPECT_TRUE(a.get().ok);
}

}  // namespace
}  // namespace agent::commands
