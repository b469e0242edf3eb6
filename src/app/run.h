// Start-up of the agent: failure hook, startup log, diagnostic log, tracker, then the shell.
// Main thread only.
#pragma once

#include <string>

namespace agent::app {

// The executable's entry; calls run().
void agent_main();

// The whole start-up; does not return while the agent runs.
[[noreturn]] void run();

// The end of the process when the shell cannot be built: "FATAL run: {}", then a fatal failure.
[[noreturn]] void report_fatal_run_error(const std::string& error);

// Startup-log line that marks the beginning of the window-shell build.
inline constexpr const char* kShellBuildLine = "shell.build";

}  // namespace agent::app
