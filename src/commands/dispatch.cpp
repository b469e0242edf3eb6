#include "commands/dispatch.h"

#include <memory>

#include "core/error.h"
#include "core/runtime.h"
#include "shell/command_not_found.h"

namespace agent::commands {

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : command_table())
    if (entry.name == name) return &entry;
  return nullptr;
}

CommandOutcome run_command(const CommandEntry& entry, const CommandRequest& request) {
  try {
    DecodedArgs args = decode_args(entry, request.args);
    return CommandOutcome{true, entry.handler(args, request)};
  } catch (const std::exception& e) {
    // The page sees the outermost message only; the chain beneath is for diagnostics.
    return CommandOutcome{false, nlohmann::ordered_json(outermost_message(e))};
  }
}

bool dispatch_command(CommandRequest request, const PoolForLane& pool_for) {
  const CommandEntry* entry = find_command(request.name);
  if (!entry) return false;
  auto owned = std::make_shared<CommandRequest>(std::move(request));
  try {
    pool_for(entry->lane).spawn([entry, owned] {
      CommandOutcome outcome = run_command(*entry, *owned);
      if (owned->respond) owned->respond(std::move(outcome));
    });
  } catch (const std::exception& e) {
    // No worker could take the call: the page hears so now instead of waiting for ever.
    if (owned->respond)
      owned->respond(
          CommandOutcome{false, shell::command_not_run_text(entry->name, outermost_message(e))});
  }
  return true;
}

bool dispatch_command(CommandRequest request) {
  return dispatch_command(std::move(request), rt::lane_pool);
}

}  // namespace agent::commands
