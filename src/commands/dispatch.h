// Finding a page command by name and running it on the worker pool.
#pragma once

#include <functional>
#include <string_view>

#include "commands/command_request.h"
#include "commands/command_table.h"
#include "core/runtime.h"

namespace agent::commands {

// Exact, case-sensitive match of the whole name; nullptr when there is none.
const CommandEntry* find_command(std::string_view name);

// Decodes, runs the handler and turns its result or failure into the answer. Blocking; runs
// on the calling thread (dispatch_command calls it on a worker).
CommandOutcome run_command(const CommandEntry& entry, const CommandRequest& request);

// Matches the name among the program's commands (exact, case-sensitive) and runs its handler
// as a detached task in its lane's pool; false when no command has that name. A call no
// worker can take is answered at once with shell::command_not_run_text. Main thread.
bool dispatch_command(CommandRequest request);

// The same with the pools given (tests).
using PoolForLane = std::function<rt::WorkerPool&(rt::Lane)>;
bool dispatch_command(CommandRequest request, const PoolForLane& pool_for);

}  // namespace agent::commands
