#include "shell/mini_timer.h"

namespace agent::shell {

WindowSpec mini_timer_fallback_spec() {
  WindowSpec s;
  s.label = kMiniTimerLabel;
  s.url = "mini-timer.html";
  s.title = "Pelmitrax Timer";
  s.width = 320;
  s.height = 80;
  s.resizable = false;
  s.visible = true;
  s.decorations = false;
  s.always_on_top = true;
  s.skip_taskbar = true;
  return s;
}

std::optional<std::string> cmd_show_mini_timer(App& app) {
  try {
    if (app.has_window(kMiniTimerLabel)) {
      app.show_window(kMiniTimerLabel);
      try {
        app.focus_window(kMiniTimerLabel);
      } catch (const std::exception&) {
        // A window that cannot take the focus is still shown.
      }
      return std::nullopt;
    }
    app.create_window(mini_timer_fallback_spec());
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> cmd_hide_mini_timer(App& app) {
  try {
    if (!app.has_window(kMiniTimerLabel)) return std::nullopt;
    app.hide_window(kMiniTimerLabel);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void mini_timer_poll_loop(const RunningTimerProbe& probe, const std::function<void()>& show,
                          const std::function<void()>& hide, rt::StopReceiver stop,
                          rt::SteadyClock::duration period) {
  bool was_running = false;
  rt::IntervalTimer timer(period);
  // The first tick is due at once and only starts the clock.
  if (rt::wait_tick_or_stop(timer, stop) == rt::Woke::Stop) return;
  while (rt::wait_tick_or_stop(timer, stop) == rt::Woke::Tick) {
    bool now_running = false;
    try {
      now_running = probe();
    } catch (...) {
      // Not paired, offline, an HTTP error: all count as no timer.
    }
    if (now_running && !was_running) show();
    if (!now_running && was_running) hide();
    was_running = now_running;
  }
}

void mini_timer_poll(App& app, RunningTimerProbe probe) {
  auto never = rt::StopSignal::create(false);
  mini_timer_poll_loop(
      probe, [&app] { (void)cmd_show_mini_timer(app); }, [&app] { (void)cmd_hide_mini_timer(app); },
      rt::StopReceiver(never));
}

}  // namespace agent::shell
