// Finding a page command by name and running it on the worker pool.
#pragma once

#include <string_view>

#include "commands/command_request.h"
#include "commands/command_table.h"

namespace agent::commands {

// Exact, case-sensitive match of the whole name; nullptr when there is none.
const CommandEntry* find_command(std::string_view name);

// Decodes, runs the handler and turns its result or failure into the answer. Blocking; runs
// on the calling thread (dispatch_command calls it on a worker).
CommandOutcome run_command(const CommandEntry& entry, const CommandRequest& request);

// Matches the name among the program's commands (exact, case-sensitive) and runs its handler
// as a detached task on the worker pool; false when no command has that name. Main thread.
bool dispatch_command(CommandRequest request);

}  // namespace agent::commands
