// The floating mini-timer window: the commands that show and hide it, and the poll that
// follows the service's running timer. Any thread (window work goes to the main thread).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime.h"
#include "shell/app_config.h"
#include "shell/shell.h"

namespace agent::shell {

inline constexpr const char* kMiniTimerLabel = "mini-timer";

// The definition used when no window labelled "mini-timer" exists any more.
WindowSpec mini_timer_fallback_spec();

// Shows and focuses the window, creating it when missing. Nothing, or the shell's error text.
std::optional<std::string> cmd_show_mini_timer(App& app);
// Hides the window; a missing window is not an error.
std::optional<std::string> cmd_hide_mini_timer(App& app);

// Whether the service's timer runs; throws when it cannot be read.
using RunningTimerProbe = std::function<bool()>;

// The poll's edge logic, free of the shell: every `period` (the first tick at once and
// ignored) reads the timer and calls `show` on a rising and `hide` on a falling edge. A
// failed read counts as not running. Returns when `stop` changes.
void mini_timer_poll_loop(const RunningTimerProbe& probe, const std::function<void()>& show,
                          const std::function<void()>& hide, rt::StopReceiver stop,
                          rt::SteadyClock::duration period = std::chrono::seconds(6));

// The task setup_app starts: the loop above on the mini-timer window; never ends.
void mini_timer_poll(App& app, RunningTimerProbe probe);

}  // namespace agent::shell
