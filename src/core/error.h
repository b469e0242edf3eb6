// Errors with a chain of context messages. `what()` is the outermost message, which is
// what a page or a log line shows; the nested chain is for diagnostics.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace agent {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Throws Error(context) with the exception being handled nested inside. Call from a catch block.
[[noreturn]] inline void rethrow_with_context(const std::string& context) {
  std::throw_with_nested(Error(context));
}

// The outermost message of an exception: what callers show.
std::string outermost_message(const std::exception& e);
std::string outermost_message(const std::exception_ptr& e);

// "outer: inner: innermost", for logs.
std::string error_chain(const std::exception& e);

// Runs f; on any exception rethrows it nested under `context`.
template <typename F>
auto with_context(const std::string& context, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    rethrow_with_context(context);
  }
}

}  // namespace agent
