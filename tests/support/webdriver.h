// A small WebDriver client for WebKitWebDriver: it starts the driver on a free loopback
// port, opens a session that launches the agent with automation allowed, and drives its
// windows (window handles, scripts, screenshots). Test code only.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace agent::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port (Connection: close). Throws std::runtime_error
// when the server cannot be reached or does not answer within the timeout.
HttpAnswer http_request(int port, const std::string& method, const std::string& path,
                        const std::string& body, std::chrono::milliseconds timeout);

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int free_loopback_port();

// Script helpers to put before a test's own script in a page: they only use what a user sees or
// does (find by text, type a value, read a text).
inline constexpr const char* kPageHelpers = R"JS(
  var byText = function (selector, label) {
    return Array.prototype.find.call(document.querySelectorAll(selector), function (el) {
      return el.textContent.trim() === label;
    });
  };
  var setValue = function (el, value) {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  };
  var textOf = function (selector) {
    var el = document.querySelector(selector);
    return el ? el.textContent.replace(/\s+/g, ' ').trim() : null;
  };
)JS";

class WebDriver {
 public:
  // Starts WebKitWebDriver with the environment changes (inherited by the agent it launches).
  explicit WebDriver(const EnvChanges& env);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Opens a session that launches `binary` with `args`. Throws when it fails or hangs; the
  // message then carries what the driver and the agent wrote on standard error, the processes
  // the driver had started and the end of the agent's startup log.
  void start_session(const std::string& binary, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void end_session();

  std::vector<std::string> window_handles();
  void switch_to(const std::string& handle);
  // The handle whose document has this title; empty when none has.
  std::string window_with_title(const std::string& title);

  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // The script gets its arguments and a callback as the last argument.
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  // Calls the page bridge; {"ok": value} or {"error": text}.
  nlohmann::json invoke(const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object());
  // A picture of the current window, which must be shown: a hidden window is never painted,
  // so it throws at once rather than wait for a frame that never comes.
  std::string screenshot_png();
  // The driver's process; the agent it launched is its child.
  pid_t driver_pid() const { return driver_ ? driver_->pid() : -1; }

  // Standard error of the driver and of the agent it launched, so far.
  std::string driver_stderr();
  // The account of the driver's processes, their output and the startup log that
  // start_session adds to its failure.
  std::string failure_context();

  // A WebDriver command on the session; throws on an error answer.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  nlohmann::json answer_value(const std::string& method, const std::string& path,
                              const HttpAnswer& answer);

  int port_ = 0;
  EnvChanges env_;
  std::unique_ptr<Process> driver_;
  std::string session_;
};

}  // namespace agent::test
