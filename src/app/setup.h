// The glue between the window shell and the agent once the shell runs: the page commands'
// handler, the set-up hook, the tray menu and its tasks, the status event, the screenshot
// notification, the close handler and the second-instance callback. The agent's state reaches
// each of them from the closures start-up builds. Main thread unless a function says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/mini_timer.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "tracker/tracker.h"

namespace agent::app {

inline constexpr const char* kStatusEvent = "tracker-status-changed";
inline constexpr const char* kMinimisedArg = "--minimised";

// The tray menu, in its order.
const std::vector<shell::TrayMenuItem>& tray_menu_items();

// The shell's invoke handler: each call becomes a commands::CommandRequest with the agent's
// state and the running App, for dispatch_command. `app` is read at each call: page calls
// come only from the running main loop, once it is set, and it must outlive the shell.
shell::InvokeHandler page_command_handler(tracker::AppState state,
                                          const std::unique_ptr<shell::App>& app);

// The set-up hook; `args` are the launch arguments without the program name.
void setup_app(shell::App& app, const tracker::AppState& state,
               const std::vector<std::string>& args);

// Chosen tray item; unknown ids are ignored.
void tray_menu_handler(shell::App& app, const tracker::AppState& state, const std::string& id);

// Runtime tasks behind the tray items (worker threads).
void tray_start(shell::App& app, const tracker::AppState& state);
void tray_stop(shell::App& app, const tracker::AppState& state);
void tray_quit(shell::App& app, const tracker::AppState& state);
void tray_show_mini_timer(shell::App& app);

// Sends the event to every page; throws the shell's error. Any thread.
void emit_tracker_status_changed(shell::App& app);

// The body of the notification after `count` screenshots were uploaded.
std::string screenshots_synced_body(std::uint32_t count);
// Shows "Screenshot saved" with that body without waiting for it; failures are ignored.
// Any thread.
void notify_screenshots_synced(shell::App& app, std::uint32_t count);

// A close request hides the window and is cancelled.
void hide_on_close_request(shell::App& app, const std::string& label, shell::WindowEvent& event);

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// True when one argument is exactly "--minimised".
bool has_minimised_arg(const std::vector<std::string>& args);

// The read of the service's timer that the mini-timer poll uses.
shell::RunningTimerProbe running_timer_probe();

}  // namespace agent::app
