#include "core/failure_hook.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/startup_log.h"

namespace agent {
namespace {

std::terminate_handler g_previous = nullptr;

FailureReport report_from_current_exception() {
  FailureReport report;
  std::exception_ptr e = std::current_exception();
  if (!e) return report;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    report.message = ex.what();
  } catch (const std::string& s) {
    report.message = s;
  } catch (const char* s) {
    report.message = s;
  } catch (...) {
  }
  return report;
}

[[noreturn]] void on_terminate() {
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    write_panic_line(report_from_current_exception());
  }
  // The previous handler prints the report on standard error (and aborts).
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

std::string panic_line(const FailureReport& report) {
  return "PANIC at " + report.location.value_or("<unknown location>") + ": " +
         report.message.value_or("<non-string panic payload>");
}

void install_failure_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous = previous;
}

void write_panic_line(const FailureReport& report) { append_startup_log(panic_line(report)); }

void fatal(const std::string& message, std::source_location where) {
  FailureReport report{std::string(where.file_name()) + ":" + std::to_string(where.line()),
                       message};
  write_panic_line(report);
  std::fprintf(stderr, "fatal failure at %s:\n%s\n", report.location->c_str(), message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace agent
