// The window shell on GTK3: a GtkApplication (single instance over D-Bus) whose main loop owns
// the main thread. Start-up registers plugins, state and handlers on a Builder, builds the
// App and runs its loop. Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "tracker/tracker.h"

namespace agent::shell {

class App;

using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupHook = std::function<void(App& app)>;

// The launch arguments of this process (argv without the program name).
void set_process_args(int argc, char** argv);
const std::vector<std::string>& process_args();

class Builder {
 public:
  Builder& single_instance(SecondInstanceCallback callback);
  Builder& autostart(std::vector<std::string> launch_args);
  Builder& notifications();
  Builder& opener();
  Builder& manage(tracker::AppState state);
  Builder& setup(SetupHook hook);

  // Builds the application. Throws agent::Error when the shell cannot be built.
  std::unique_ptr<App> build(AppConfig config);

 private:
  friend class App;
  SecondInstanceCallback second_instance_;
  std::vector<std::string> autostart_args_;
  bool notifications_ = false;
  bool opener_ = false;
  tracker::AppState state_;
  SetupHook setup_;
};

class App {
 public:
  ~App();
  // Runs the main loop; ends the process with the exit code asked for. Never returns.
  [[noreturn]] void run();
  // Ends the main loop with the code. Any thread.
  void exit(int code);

  const tracker::AppState& state() const { return state_; }
  const AppConfig& config() const { return config_; }

 private:
  friend class Builder;
  struct Impl;
  App() = default;
  std::unique_ptr<Impl> impl_;
  tracker::AppState state_;
  AppConfig config_;
};

}  // namespace agent::shell
