// The glue between the window shell and the agent once the shell runs: the set-up hook, the
// tray menu and its tasks, the status event, the screenshot notification, the close handler
// and the second-instance callback. Main thread unless a function says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/mini_timer.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace agent::app {

inline constexpr const char* kStatusEvent = "tracker-status-changed";
inline constexpr const char* kMinimisedArg = "--minimised";

// The tray menu, in its order.
const std::vector<shell::TrayMenuItem>& tray_menu_items();

void setup_app(shell::App& app);

// Chosen tray item; unknown ids are ignored.
void tray_menu_handler(shell::App& app, const std::string& id);

// Runtime tasks behind the tray items (worker threads).
void tray_start(shell::App& app);
void tray_stop(shell::App& app);
void tray_quit(shell::App& app);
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
