// Where C code calls back into the agent (a GLib source, a GTK or WebKit signal, a libcurl
// callback) no exception may pass: unwinding through C frames ends the process through
// std::terminate. Such callbacks run their body through guard_boundary. Any thread.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace agent {

// Logs the exception being handled as a failure of the callback named `where`. Never throws.
void log_boundary_failure(std::string_view where, const std::exception_ptr& failure) noexcept;

// Runs f; true when it finished, false when it threw (the failure is logged under `where`).
template <typename F>
bool guard_boundary(std::string_view where, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    log_boundary_failure(where, std::current_exception());
    return false;
  }
}

}  // namespace agent
