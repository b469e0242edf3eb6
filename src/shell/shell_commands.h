// The shell's own page commands, named "plugin:<group>|<command>": events, window controls
// and queries, the app's identity, notifications, launch at login and opening links. One
// table, one entry per name with its handler. The bridge has already checked the calling
// window's grant. Main thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace agent::shell {

// One call: the command's name as the page sent it, the calling window and its arguments.
struct ShellCall {
  App::Impl& shell;
  const std::string& name;
  const std::string& label;
  const nlohmann::json& args;
};

// Where a handler runs: on the main thread, or on a worker for calls that block on the
// desktop (notification server, files). A worker handler touches only the shell's fixed
// registration and its thread-safe parts, never GTK.
enum class RunsOn { Main, Worker };

struct ShellCommand {
  std::string_view name;
  RunsOn runs_on;
  // The answer's value; a thrown exception's text is the error the page sees.
  nlohmann::json (*handler)(const ShellCall& call);
};

const std::vector<ShellCommand>& shell_command_table();

// Exact match of the whole name; nullptr when there is none.
const ShellCommand* find_shell_command(std::string_view name);

// Runs the named command and answers through `respond`, "Command {name} not found" when the
// table has no such name or its feature was not registered on the Builder.
void run_shell_command(App::Impl& shell, const std::string& name, const std::string& label,
                       const nlohmann::json& args, const Respond& respond);

}  // namespace agent::shell
