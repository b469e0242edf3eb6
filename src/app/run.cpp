#include "app/run.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "app/setup.h"
#include "app/tracking_wiring.h"
#include "commands/settings_commands.h"
#include "core/error.h"
#include "core/failure_hook.h"
#include "core/log.h"
#include "core/startup_log.h"
#include "core/version.h"
#include "shell/autostart.h"
#include "shell/shell.h"
#include "tracker/tracker.h"

namespace agent::app {
namespace {

constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

// AppConfig is built on a thread of its own with an 8 MiB stack; run() waits for it.
shell::AppConfig build_config_on_large_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  shell::AppConfig config;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* out) -> void* {
        pthread_setname_np(pthread_self(), "app-config");
        *static_cast<shell::AppConfig*>(out) = shell::build_app_context();
        return nullptr;
      },
      &config);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return config;
}

}  // namespace

void agent_main(int argc, char** argv) { run(std::vector<std::string>(argv, argv + argc)); }

void run(const std::vector<std::string>& command_line) {
  install_failure_hook();
  // A peer that closed its socket (X server, service, D-Bus) must fail a write, not end us.
  signal(SIGPIPE, SIG_IGN);
  append_startup_log(std::string(40, '-'));
  append_startup_log(std::string("startup.begin version=") + kAgentVersion);
  log::init_from_env();
  append_startup_log("logger.ready");
  append_startup_log(
      "token_store.persistent (secret-service; needs a running org.freedesktop.secrets provider)");

  tracker::Tracker tracker;
  try {
    tracker = tracker::init_tracker();
  } catch (const std::exception& e) {
    append_startup_log(std::string("FATAL tracker.init: ") + e.what());
    fatal(std::string("failed to initialise tracker: ") + e.what());
  }
  append_startup_log("db.ready");
  tracker::AppState state = make_app_state(std::move(tracker));

  std::vector<std::string> args;
  if (!command_line.empty()) args.assign(command_line.begin() + 1, command_line.end());

  append_startup_log(kShellBuildLine);
  // run() never returns, so `app` outlives every closure given to the shell.
  std::unique_ptr<shell::App> app;
  shell::Builder builder;
  builder.command_line(command_line)
      .single_instance(on_second_instance)
      .autostart({kMinimisedArg})
      .notifications()
      .opener()
      .setup([state, args](shell::App& running) { setup_app(running, state, args); })
      .on_window_event(hide_on_close_request)
      .invoke_handler(page_command_handler(state, app));
  // The settings' autostart tick box registers or removes the login entry when saved.
  commands::set_autostart_hook(
      [](bool enabled) { shell::apply_autostart(enabled, {kMinimisedArg}); });
  shell::AppConfig config = build_config_on_large_stack();

  try {
    app = builder.build(std::move(config));
  } catch (const std::exception& e) {
    report_fatal_run_error(e.what());
  }
  app->run();
}

void report_fatal_run_error(const std::string& error) {
  append_startup_log("FATAL run: " + error);
  fatal("error while running Pelmitrax desktop agent: " + error);
}

}  // namespace agent::app
