// Every page command of the program, one entry each: name, argument keys with their types,
// handler. Handlers of other units join this list with a line of their own.
#include "commands/command_table.h"

#include "commands/connection_code.h"
#include "commands/frontend_log.h"
#include "commands/settings_commands.h"
#include "commands/token_commands.h"

namespace agent::commands {

using A = const DecodedArgs&;
using R = const CommandRequest&;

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
  };
  return table;
}

}  // namespace agent::commands
