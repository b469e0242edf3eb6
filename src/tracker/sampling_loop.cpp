#include "tracker/sampling_loop.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "tracker/queue_writers.h"

namespace agent::tracker {
namespace {

constexpr auto kTarget = log::kTrackerTarget;

std::int64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Said once per break, when a bucket was open: that is when billing changes.
void log_clock_break(const BucketEnd& end) {
  if (end.kind == ClockBreak::Gap)
    log::info(kTarget,
              "no sample for {}s (the machine slept or the agent was stopped): the open segment "
              "ends at its last sample",
              whole_seconds(end.since_last_sample));
  else if (end.kind == ClockBreak::Jump)
    log::info(kTarget,
              "the wall clock moved {:+}s against the elapsed time: the open segment ends here "
              "and a new one begins",
              whole_seconds(end.wall_offset));
}

}  // namespace

TickOutcome sampling_tick(const SamplingTask& task, const rt::StopReceiver& stop,
                          x11::WindowProbe& probe, x11::InputListener& listener) {
  const AppUsageSwitches switches = task.policy->get();
  // The probe waits for the X server: no lock is held meanwhile.
  const x11::ActiveWindowSample sample = probe.sample(task.idle_threshold_seconds);

  auto state = task.state->lock();
  if (stop.value()) return TickOutcome::Stopped;

  const bool counting_allowed = switches.enabled && switches.collect_input_activity;
  if (counting_allowed && !state->input) {
    listener.start(task.counters.keystrokes, task.counters.mouse_events);
    log::info(kTarget,
              "activity capture: OS keyboard/mouse hook started (workspace allows input "
              "activity; counts only, never content)");
    state->input = task.counters;
  }

  // Swapped on every tick, so events from a tick that does not count never reach a later one.
  std::uint64_t keystrokes = task.counters.keystrokes->exchange(0);
  std::uint64_t mouse_events = task.counters.mouse_events->exchange(0);
  const bool listening = state->input.has_value() && counting_allowed;
  if (!listening) keystrokes = mouse_events = 0;
  const bool active = listening ? (keystrokes != 0 || mouse_events != 0)
                                : sample.idle_seconds <= task.period_seconds;

  TrackerStatus& status = state->status;
  status.current_app = sample.app_name;
  status.current_window = sample.window_title;
  status.idle_seconds = sample.idle_seconds;
  status.is_idle = sample.is_idle;

  if (state->open_bucket)
    log_clock_break(
        bucket_end(*state->open_bucket, {sample.captured_at, sample.captured_boottime}));
  std::optional<ClosedSegment> closed =
      add_sample(state->open_bucket, sample, keystrokes, mouse_events, active,
                 std::chrono::seconds(std::min(task.period_seconds, rt::kMaxTimerPeriodSeconds)));
  if (closed) {
    std::optional<AppUsageRow> usage;
    if (switches.enabled) usage = app_usage_row(*closed, switches);
    auto buffer = task.buffer->lock();
    write_segment_rows(*state, buffer->connection, task.workspace_id, task.assignment, *closed,
                       usage);
  } else if (state->unsaved.size() > 0) {
    // Rows a full or locked database refused earlier go in as soon as it takes them again.
    auto buffer = task.buffer->lock();
    write_unsaved_rows(*state, buffer->connection);
  }
  return TickOutcome::Continue;
}

void sampling_loop(SamplingTask task, rt::StopReceiver stop, x11::WindowProbe& probe,
                   x11::InputListener& listener, rt::TickWaiter wait) {
  while (true) {
    if (wait(stop) == rt::Woke::Stop) {
      if (stop.value()) break;
      continue;
    }
    try {
      if (sampling_tick(task, stop, probe, listener) == TickOutcome::Stopped) break;
    } catch (const std::exception& e) {
      // Nothing in a tick is expected to throw; a surprise must not end the run's sampling.
      log::error(kTarget, "sampling tick failed: {}", e.what());
    }
  }
  log::debug(kTarget, "capture loop exited");
}

}  // namespace agent::tracker
