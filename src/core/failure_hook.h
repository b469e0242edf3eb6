// Fatal failures: every unrecoverable failure, on any thread, appends
// "PANIC at {file}:{line}: {message}" to the startup log, hands the report to the handler that
// was installed before, and aborts. Nothing unwinds.
#pragma once

#include <optional>
#include <source_location>
#include <string>

namespace agent {

struct FailureReport {
  std::optional<std::string> location;  // "{file}:{line}"
  std::optional<std::string> message;   // nothing for a failure that carries no text
};

// The text of the PANIC line for one report (without the time prefix).
std::string panic_line(const FailureReport& report);

// Installs the hook for uncaught exceptions and std::terminate, keeping the previous
// terminate handler to chain to. Called once, first thing in start-up.
void install_failure_hook();

// Writes the PANIC line for the report (the hook itself).
void write_panic_line(const FailureReport& report);

// Raises a fatal failure with a message at the caller's location. Does not return.
[[noreturn]] void fatal(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace agent
