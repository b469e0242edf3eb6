#include "app/setup.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

#include "commands/dispatch.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/startup_log.h"
#include "service/running_timer.h"
#include "tracker/tracking_run.h"
#include "x11/window_probe_io_guard.h"

namespace agent::app {
namespace {

void show_and_focus_main(shell::App& app) {
  try {
    if (!app.has_window("main")) return;
    app.show_window("main");
    app.focus_window("main");
  } catch (const std::exception&) {
    // Showing the main window is best effort here.
  }
}

// Hands a tray item's work to its lane. A task no worker can take is dropped with a log line,
// as the tray drops its tasks' own failures; the main loop goes on.
void spawn_tray_task(rt::Lane lane, const char* item, std::function<void()> task) {
  try {
    rt::lane_pool(lane).spawn(std::move(task));
  } catch (const std::exception& e) {
    log::warn("", "tray item {} not run: {}", item, e.what());
  }
}

// Quitting has a lane of its own, so no queue of page calls delays it; and when not even that
// lane can start a worker, the quit runs here on the main thread, because a quit the user or
// the session asked for must happen.
void quit_soon(shell::App& app, const tracker::AppState& state) {
  try {
    rt::lane_pool(rt::Lane::Exit).spawn([&app, state] { tray_quit(app, state); });
  } catch (const std::exception& e) {
    log::warn("", "quitting on the main thread: {}", e.what());
    tray_quit(app, state);
  }
}

// What a signal handler of the session's end needs; owned by its GLib source.
struct QuitTarget {
  shell::App* app;
  tracker::AppState state;
};

// Xlib's handler takes no data, so the state it stops tracking on waits here.
tracker::AppState state_losing_display;

// Runs inside Xlib's handler for the shell's lost display, on the thread that found it gone,
// and must not return: the main loop cannot serve anything any more, so the quit item's work
// is done here and the process ends from here, with the quit item's code.
[[noreturn]] void quit_on_lost_display() {
  static std::atomic<bool> quitting{false};
  if (quitting.exchange(true)) {
    // Another thread found the display gone first; it ends the process.
    for (;;) pause();
  }
  log::warn("", "X display connection lost; stopping tracking and quitting");
  tracker::stop_tracking(state_losing_display);
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace

const std::vector<shell::TrayMenuItem>& tray_menu_items() {
  static const std::vector<shell::TrayMenuItem> items = {
      {"show", "Open Pelmitrax"},  {"mini-timer", "Afficher mini-timer flottant"},
      {"start", "Start tracking"}, {"stop", "Stop tracking"},
      {"quit", "Quit Pelmitrax"},
  };
  return items;
}

bool has_minimised_arg(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kMinimisedArg) != args.end();
}

shell::InvokeHandler page_command_handler(tracker::AppState state,
                                          const std::unique_ptr<shell::App>& app) {
  return [state = std::move(state), &app](const std::string& name, const nlohmann::json& args,
                                          const std::string& window, shell::Respond respond) {
    commands::CommandRequest request;
    request.name = name;
    request.args = args;
    request.window = window;
    request.state = state;
    request.app = app.get();
    request.respond = [respond = std::move(respond)](commands::CommandOutcome outcome) {
      respond(outcome.ok, std::move(outcome.value));
    };
    return commands::dispatch_command(std::move(request));
  };
}

void setup_app(shell::App& app, const tracker::AppState& state,
               const std::vector<std::string>& args) {
  append_startup_log("plugins.ready");
  append_startup_log("setup.begin");

  // The slot keeps its first notifier; a second set-up would only drop this one.
  state.tracker->screenshot_notifier->set(
      [&app](std::uint32_t count) { notify_screenshots_synced(app, count); });
  append_startup_log("screenshot_notifier.ready");

  if (has_minimised_arg(args)) {
    append_startup_log(std::string("window.skipped:") + kMinimisedArg);
  } else if (!app.has_window("main")) {
    append_startup_log("window.missing:main");
  } else {
    try {
      app.show_window("main");
      try {
        app.focus_window("main");
      } catch (const std::exception&) {
      }
      append_startup_log("window.ready");
    } catch (const std::exception& e) {
      append_startup_log(std::string("window.show.failed: ") + e.what());
    }
  }

  if (const shell::DefaultIcon* icon = app.default_window_icon(); !icon) {
    append_startup_log("tray.icon.missing.skipped");
    append_startup_log("tray.ready");
  } else {
    try {
      shell::create_tray(
          app.config().tray, *icon, tray_menu_items(),
          [&app, state](const std::string& id) { tray_menu_handler(app, state, id); });
      append_startup_log("tray.ready");
    } catch (const std::exception& e) {
      append_startup_log(std::string("tray.failed: ") + e.what());
      // Without a tray the main window is the only way in, even after "--minimised".
      show_and_focus_main(app);
    }
  }

  // A session that ends (logout, shutdown) or a Ctrl-C asks us to stop like the tray's quit
  // item does, so the open bucket becomes its last segment and the final flush runs.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sig,
        +[](gpointer data) -> gboolean {
          auto* target = static_cast<QuitTarget*>(data);
          guard_boundary("the session's end signal",
                         [&] { quit_soon(*target->app, target->state); });
          return G_SOURCE_REMOVE;
        },
        new QuitTarget{&app, state}, +[](gpointer data) { delete static_cast<QuitTarget*>(data); });
  }

  // Losing the X server ends the session as surely as a logout does.
  state_losing_display = state;
  x11::on_display_lost(quit_on_lost_display);

  append_startup_log("mini_timer.poll.spawn");
  try {
    rt::lane_pool(rt::Lane::Background).spawn([&app] {
      shell::mini_timer_poll(app, running_timer_probe());
    });
  } catch (const std::exception& e) {
    // The agent works without the poll; the tray and the pages still show the mini-timer.
    log::warn("", "the mini-timer poll was not started: {}", e.what());
  }
  append_startup_log("setup.done");
}

void tray_menu_handler(shell::App& app, const tracker::AppState& state, const std::string& id) {
  if (id == "show") {
    show_and_focus_main(app);
  } else if (id == "mini-timer") {
    spawn_tray_task(rt::Lane::Local, "mini-timer", [&app] { tray_show_mini_timer(app); });
  } else if (id == "start") {
    spawn_tray_task(rt::Lane::Tracking, "start", [&app, state] { tray_start(app, state); });
  } else if (id == "stop") {
    spawn_tray_task(rt::Lane::Tracking, "stop", [&app, state] { tray_stop(app, state); });
  } else if (id == "quit") {
    quit_soon(app, state);
  }
}

void tray_start(shell::App& app, const tracker::AppState& state) {
  try {
    tracker::start_tracking(state);
  } catch (const std::exception&) {
    // The tray shows no message; the page sees the unchanged status after the event.
  }
  try {
    emit_tracker_status_changed(app);
  } catch (const std::exception&) {
  }
}

void tray_stop(shell::App& app, const tracker::AppState& state) {
  tracker::stop_tracking(state);
  try {
    emit_tracker_status_changed(app);
  } catch (const std::exception&) {
  }
}

void tray_quit(shell::App& app, const tracker::AppState& state) {
  tracker::stop_tracking(state);
  app.exit(0);
}

void tray_show_mini_timer(shell::App& app) { (void)shell::cmd_show_mini_timer(app); }

void emit_tracker_status_changed(shell::App& app) { app.emit(kStatusEvent, nullptr); }

std::string screenshots_synced_body(std::uint32_t count) {
  if (count < 2) return "A screenshot has been synced with Pelmitrax.";
  return fmt::format("{} screenshots synced with Pelmitrax.", count);
}

void notify_screenshots_synced(shell::App& app, std::uint32_t count) {
  // Handed to a worker: the caller is the upload task, which must not wait for the
  // notification server.
  try {
    rt::lane_pool(rt::Lane::Local).spawn([&app, body = screenshots_synced_body(count)] {
      try {
        app.notify("Screenshot saved", body);
      } catch (const std::exception&) {
      }
    });
  } catch (const std::exception& e) {
    log::warn("", "the screenshot notification was not shown: {}", e.what());
  }
}

void hide_on_close_request(shell::App& app, const std::string& label, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  try {
    app.hide_window(label);
  } catch (const std::exception&) {
  }
  event.prevent_close();
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  log::debug("", "second instance: cwd={} args={}", cwd, joined);
  show_and_focus_main(app);
  if (has_minimised_arg(args)) {
    try {
      if (app.has_window("main")) app.hide_window("main");
    } catch (const std::exception&) {
    }
  }
}

shell::RunningTimerProbe running_timer_probe() {
  return [] { return service::fetch_running_timer().running; };
}

}  // namespace agent::app
