// The window shell on GTK3 + WebKitGTK: a GtkApplication (single instance over D-Bus) whose
// main loop owns the main thread, one GtkWindow with a WebKitWebView per configured window,
// the pages served from the embedded table under the content-security policy, the page
// bridge, events, notifications and launch at login. Start-up registers its handlers on a
// Builder, builds the App and runs its loop. The shell knows nothing of the program's own
// commands: it hands each page call it does not serve itself to the invoke handler.
// App's window, event and notification operations may be called from any thread: work for
// GTK is posted to the main thread and waited for.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/app_config.h"

namespace agent::shell {

class App;

struct WindowEvent {
  enum class Kind { CloseRequested };
  Kind kind = Kind::CloseRequested;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// The answer to one page call: a JSON value (ok) or an error text as a JSON string (the
// page's call rejects with it). Call it once, from any thread.
using Respond = std::function<void(bool ok, nlohmann::ordered_json value)>;

using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupHook = std::function<void(App& app)>;
using WindowEventHandler =
    std::function<void(App& app, const std::string& label, WindowEvent& event)>;
// A page call that is not one of the shell's own commands: its name, its arguments (a JSON
// object), the label of the calling window and where to send the answer. Answers false,
// without calling `respond`, when no command has that name. Main thread.
using InvokeHandler = std::function<bool(const std::string& name, const nlohmann::json& args,
                                         const std::string& window, Respond respond)>;

// Test support: automation (WebKitWebDriver) is allowed only when the argument
// "--automation" comes together with PELMITRAX_TEST_AUTOMATION=1 in the environment.
inline constexpr const char* kAutomationArg = "--automation";
inline constexpr const char* kAutomationEnv = "PELMITRAX_TEST_AUTOMATION";
bool automation_requested(const std::vector<std::string>& args, const char* env_value);

class Builder {
 public:
  // The process's command line, program name first: GApplication gets it, and it decides
  // whether automation is allowed.
  Builder& command_line(std::vector<std::string> argv);
  Builder& single_instance(SecondInstanceCallback callback);
  Builder& autostart(std::vector<std::string> launch_args);
  Builder& notifications();
  Builder& opener();
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  // Builds the application. Throws agent::Error when the shell cannot be built.
  std::unique_ptr<App> build(AppConfig config);

 private:
  std::vector<std::string> command_line_;
  SecondInstanceCallback second_instance_;
  std::vector<std::string> autostart_args_;
  bool notifications_ = false;
  bool opener_ = false;
  SetupHook setup_;
  WindowEventHandler window_event_;
  InvokeHandler invoke_;
};

class App {
 public:
  ~App();
  // Runs the main loop; ends the process with the exit code asked for. Never returns.
  [[noreturn]] void run();
  // Ends the main loop with the code. Any thread.
  void exit(int code);

  const AppConfig& config() const { return config_; }

  // Window operations by label. Throw agent::Error when the window is missing or GTK fails.
  bool has_window(const std::string& label);
  void show_window(const std::string& label);
  void hide_window(const std::string& label);
  void focus_window(const std::string& label);
  bool is_window_visible(const std::string& label);
  // Creates a window with its page; throws when the label is taken.
  void create_window(const WindowSpec& spec);

  // Sends an event to every page. Throws agent::Error when it cannot be delivered.
  void emit(const std::string& event, const nlohmann::json& payload);

  // A desktop notification through org.freedesktop.Notifications. Throws on failure.
  void notify(const std::string& title, const std::string& body);

  // Nothing when the configuration has no default window icon.
  const DefaultIcon* default_window_icon() const;

  // Runs `fn` on the main thread and waits for it (at once when already there); an
  // exception thrown by `fn` reaches the caller.
  void run_on_main(const std::function<void()>& fn);

  struct Impl;

 private:
  friend class Builder;
  App() = default;
  std::unique_ptr<Impl> impl_;
  AppConfig config_;
};

}  // namespace agent::shell
