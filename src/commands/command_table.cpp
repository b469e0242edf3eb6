// Every page command of the program, one entry each: name, argument keys with their types,
// handler. A command lives in the unit that owns what it acts on: tracking in tracker/, the
// service's timer, today's total and the project and task lists in service/, windows in
// shell/, and the agent's own files and secret (settings.json, the token, the pairing that
// writes both, the page's log) here in commands/. This table is the one list of them all.
#include "commands/command_table.h"

#include "commands/connection_code.h"
#include "commands/frontend_log.h"
#include "commands/settings_commands.h"
#include "commands/token_commands.h"
#include "core/error.h"
#include "service/list_entries.h"
#include "service/timer_commands.h"
#include "service/today_total.h"
#include "shell/mini_timer.h"
#include "tracker/tracking_commands.h"

namespace agent::commands {

using A = const DecodedArgs&;
using R = const CommandRequest&;
// Commands without a lane run in the local one: the secret store, settings.json, the page's
// log and window operations.
constexpr rt::Lane kTracking = rt::Lane::Tracking;
constexpr rt::Lane kNetwork = rt::Lane::Network;

namespace {

shell::App& app_of(R r) {
  if (!r.app) throw Error("the application is not running");
  return *r.app;
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"cmd_get_settings", {}, [](A, R) { return cmd_get_settings(); }},
      {"cmd_save_settings",
       {{"settings", ArgType::Settings}},
       [](A a, R) { return cmd_save_settings(a.settings("settings")); }},
      {"cmd_set_language",
       {{"language", ArgType::Text}},
       [](A a, R) { return cmd_set_language(a.text("language")); }},
      {"cmd_set_assignment",
       {{"projectId", ArgType::OptionalText},
        {"taskId", ArgType::OptionalText},
        {"description", ArgType::OptionalText},
        {"billable", ArgType::OptionalBool}},
       [](A a, R) {
         return cmd_set_assignment(a.optional_text("projectId"), a.optional_text("taskId"),
                                   a.optional_text("description"), a.optional_bool("billable"));
       }},
      {"cmd_log_frontend",
       {{"level", ArgType::Text}, {"message", ArgType::Text}},
       [](A a, R) { return cmd_log_frontend(a.text("level"), a.text("message")); }},
      {"cmd_import_connection_code",
       {{"code", ArgType::Text}},
       [](A a, R) { return cmd_import_connection_code(a.text("code")); }},
      {"cmd_set_token",
       {{"token", ArgType::Text}},
       [](A a, R) { return cmd_set_token(a.text("token")); }},
      {"cmd_has_token", {}, [](A, R) { return cmd_has_token(); }},
      {"cmd_clear_token", {}, [](A, R) { return cmd_clear_token(); }},
      {"cmd_start", {}, [](A, R r) { return tracker::cmd_start(r.state); }, kTracking},
      {"cmd_stop", {}, [](A, R r) { return tracker::cmd_stop(r.state); }, kTracking},
      {"cmd_status",
       {},
       [](A, R r) -> nlohmann::ordered_json { return tracker::cmd_status(r.state); },
       kTracking},
      {"cmd_timer_start",
       {{"description", ArgType::OptionalText}},
       [](A a, R) -> nlohmann::ordered_json {
         return service::cmd_timer_start(a.optional_text("description"));
       },
       kNetwork},
      {"cmd_timer_stop",
       {},
       [](A, R) -> nlohmann::ordered_json { return service::cmd_timer_stop(); },
       kNetwork},
      {"cmd_timer_status",
       {},
       [](A, R) -> nlohmann::ordered_json { return service::cmd_timer_status(); },
       kNetwork},
      {"cmd_timer_update_description",
       {{"entryId", ArgType::Text}, {"description", ArgType::Text}},
       [](A a, R) -> nlohmann::ordered_json {
         return service::cmd_timer_update_description(a.text("entryId"), a.text("description"));
       },
       kNetwork},
      {"cmd_today_tracked_seconds",
       {},
       [](A, R) -> nlohmann::ordered_json { return service::cmd_today_tracked_seconds(); },
       kNetwork},
      {"cmd_list_projects",
       {},
       [](A, R) -> nlohmann::ordered_json { return service::cmd_list_projects(); },
       kNetwork},
      {"cmd_list_tasks",
       {{"projectId", ArgType::Text}},
       [](A a, R) -> nlohmann::ordered_json {
         return service::cmd_list_tasks(a.text("projectId"));
       },
       kNetwork},
      {"cmd_show_mini_timer",
       {},
       [](A, R r) -> nlohmann::ordered_json {
         if (auto e = shell::cmd_show_mini_timer(app_of(r))) throw Error(*e);
         return nullptr;
       }},
      {"cmd_hide_mini_timer",
       {},
       [](A, R r) -> nlohmann::ordered_json {
         if (auto e = shell::cmd_hide_mini_timer(app_of(r))) throw Error(*e);
         return nullptr;
       }},
  };
  return table;
}

}  // namespace agent::commands
