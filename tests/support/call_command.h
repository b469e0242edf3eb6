// Calls a page command through dispatch_command and waits for its answer, as the shell would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commands/dispatch.h"
#include "shell/command_not_found.h"

namespace agent::commands::test {

// `state` is the tracker state cmd_start and the other tracking commands act on.
inline CommandOutcome call_command(const std::string& name,
                                   nlohmann::json args = nlohmann::json::object(),
                                   tracker::AppState state = {}) {
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto answer = promise->get_future();
  CommandRequest request;
  request.name = name;
  request.args = std::move(args);
  request.window = "main";
  request.state = std::move(state);
  request.respond = [promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); };
  if (!dispatch_command(std::move(request))) {
    ADD_FAILURE() << name << " was not dispatched";
    return {false, shell::command_not_found_text(name)};
  }
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return {false, "(no answer)"};
  }
  return answer.get();
}

// The error text of a failed call, or "(ok)".
inline std::string error_text(const CommandOutcome& outcome) {
  if (outcome.ok) return "(ok)";
  return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
}

}  // namespace agent::commands::test
