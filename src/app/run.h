// Start-up of the agent: failure hook, startup log, diagnostic log, tracker, then the shell.
// Main thread only.
#pragma once

#include <string>
#include <vector>

namespace agent::app {

// The executable's entry; calls run() with the command line.
void agent_main(int argc, char** argv);

// The whole start-up, with the process's command line (program name first); does not return
// while the agent runs.
[[noreturn]] void run(const std::vector<std::string>& command_line);

// The end of the process when the shell cannot be built: "FATAL run: {}", then a fatal failure.
[[noreturn]] void report_fatal_run_error(const std::string& error);

// Startup-log line that marks the beginning of the window-shell build.
inline constexpr const char* kShellBuildLine = "shell.build";

}  // namespace agent::app
