#include "tracker/tracking_run.h"

#include "core/error.h"
#include "core/log.h"
#include "tracker/queue_writers.h"
#include "tracker/sampling_loop.h"

namespace agent::tracker {
namespace {

constexpr auto kTarget = log::kTrackerTarget;

// A handle still held from an earlier run is let go without waiting; its task, if alive,
// goes on detached.
void replace_task(std::optional<TaskHandle>& slot, std::optional<std::thread> next) {
  slot.reset();
  if (next) slot.emplace(std::move(*next));
}

void join_task(std::optional<TaskHandle>& task) {
  if (task) task->join();
}

Assignment assignment_from(const settings::AgentSettings& s) {
  return Assignment{s.default_project_id, s.default_task_id, s.default_description,
                    s.default_billable};
}

void final_flush(const Tracker& tracker, const RunParts& parts, const SyncContext& sync) {
  std::optional<DrainCounts> counts;
  std::string failure;
  if (auto state = tracker.state->lock(); state->unsaved.size() > 0) {
    // Rows a failed write held in memory go to disk first, so that this drain sends them.
    write_unsaved_rows(*state, tracker.buffer->lock()->connection);
  }
  try {
    // No lock is held here: the drain takes LocalBuffer only around its own steps. Its
    // requests end at the run's stop deadline.
    counts = parts.drain_segments(*tracker.buffer, sync);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  auto state = tracker.state->lock();
  record_drain_outcome(state->status, counts, failure);
  // Rows the database refused even now live only in this process.
  const std::size_t held = state->unsaved.size();
  if (!counts) {
    if (held == 0) {
      log::warn(kTarget, "final flush failed, rows kept on disk: {}", failure);
    } else {
      log::warn(kTarget, "final flush failed: {}", failure);
    }
  } else {
    log::info(kTarget, "final flush: {} uploaded, {} pending", counts->uploaded, counts->pending);
    switch (counts->end) {
      case DrainEnd::Stopped:
        if (counts->pending > 0) {
          log::warn(kTarget, "final flush ended at the stop deadline, {} rows kept on disk",
                    counts->pending);
        }
        break;
      case DrainEnd::Credentials:
      case DrainEnd::Throttled:
      case DrainEnd::ServerError:
        log::warn(kTarget, "final flush refused, rows kept on disk: {}", counts->refusal);
        break;
      case DrainEnd::Batch:
      case DrainEnd::Unanswered:
        break;
    }
  }
  if (held > 0) {
    log::error(kTarget,
               "final flush: {} rows that agent.db refused are held in memory only and are lost "
               "if the agent ends now",
               held);
  }
}

}  // namespace

SyncState sync_state_after_drain(const DrainCounts& counts) {
  if (counts.failed > 0) return SyncState::Offline;
  return counts.pending == 0 ? SyncState::Synced : SyncState::Pending;
}

void record_drain_outcome(TrackerStatus& status, const std::optional<DrainCounts>& counts,
                          std::string_view error) {
  if (!counts) {
    status.last_error = "sync: " + std::string(error);
    status.sync_state = SyncState::Offline;
    return;
  }
  status.last_sync_at = time_text::Clock::now();
  status.last_sync_uploaded = counts->uploaded;
  status.last_sync_failed = counts->failed;
  status.pending_count = counts->pending;
  status.sync_state = sync_state_after_drain(*counts);
  // A revoked token or a lost workspace needs the user: the page shows this text until the
  // service takes a row again (a new token, say), when it would only mislead.
  if (counts->end == DrainEnd::Credentials) {
    status.last_error = "sync: " + counts->refusal;
  } else if (counts->uploaded > 0 && status.last_error &&
             (status.last_error->starts_with("sync: HTTP 401 ") ||
              status.last_error->starts_with("sync: HTTP 403 "))) {
    status.last_error.reset();
  }
}

void start_tracking(const Tracker& tracker, const RunSources& sources, const RunParts& parts) {
  // Every check comes before the lock, so a refused start changes nothing.
  settings::AgentSettings settings;
  try {
    settings = sources.load_settings();
  } catch (const std::exception& e) {
    throw Error(outermost_message(e));
  }
  std::optional<std::string> token;
  try {
    token = sources.read_token();
  } catch (const std::exception& e) {
    throw Error(outermost_message(e));
  }
  if (!token) throw Error(kNoTokenText);
  if (!settings.workspace_id) throw Error(kNoWorkspaceText);
  const std::string workspace_id = *settings.workspace_id;

  // The run's tasks, spawned before anything is stored: a task that cannot be created leaves
  // the state as it was, and the tasks already spawned are stopped and joined.
  std::optional<std::thread> sampling_thread, upload, screenshots;
  std::exception_ptr spawn_failure;
  auto stop = rt::StopSignal::create(false);
  {
    auto state = tracker.state->lock();
    if (state->status.running) return;

    const bool was_active = tracker.active->exchange(true);
    auto policy = std::make_shared<AppUsagePolicy>();
    InputCounters counters = state->input ? *state->input : InputCounters{};
    Assignment assignment = assignment_from(settings);
    SyncContext sync{settings.api_base_url, *token, workspace_id, settings.default_project_id};
    try {
      SamplingTask sampling{workspace_id,
                            assignment,
                            sampling_period_seconds(settings.capture_interval_seconds),
                            settings.idle_threshold_seconds,
                            policy,
                            tracker.state,
                            counters,
                            tracker.buffer};
      rt::TickWaiter wait = parts.sampling_waiter(sampling.period_seconds);
      sampling_thread.emplace([sampling = std::move(sampling), receiver = rt::StopReceiver(stop),
                               probe = parts.probe, listener = parts.listener,
                               wait = std::move(wait)]() mutable {
        sampling_loop(std::move(sampling), receiver, *probe, *listener, std::move(wait));
      });
      upload = parts.spawn_upload(UploadTaskArgs{
          sync, upload_period_seconds(settings.sync_interval_seconds), rt::StopReceiver(stop),
          tracker.buffer, tracker.state, tracker.screenshot_notifier, policy});
      screenshots = parts.spawn_screenshots(ScreenshotTaskArgs{
          workspace_id, settings, sync, tracker.buffer, tracker.active, rt::StopReceiver(stop)});
    } catch (...) {
      spawn_failure = std::current_exception();
      tracker.active->store(was_active);
      stop->send(true);  // a sampling tick waiting for this lock reads it first and ends
    }

    if (!spawn_failure) {
      state->workspace_id = workspace_id;
      state->stop_tx = stop;
      state->assignment = std::move(assignment);
      state->sync = std::move(sync);
      replace_task(state->sampling_task, std::move(sampling_thread));
      replace_task(state->sync_task, std::move(upload));
      replace_task(state->screenshot_task, std::move(screenshots));
      state->status.running = true;
      state->status.started_at = time_text::Clock::now();
      log::info(kTarget, "tracker started for workspace {}", workspace_id);
      return;
    }
  }
  // The tasks need TrackerState to see their stop, so they are joined after it is released.
  for (auto* thread : {&sampling_thread, &upload, &screenshots}) {
    if (*thread && (*thread)->joinable()) (*thread)->join();
  }
  std::rethrow_exception(spawn_failure);
}

void start_tracking(const AppState& app) {
  start_tracking(*app.tracker, *app.run_sources, *app.run_parts);
}

void stop_tracking(const AppState& app) { stop_tracking(*app.tracker, *app.run_parts); }

void stop_tracking(const Tracker& tracker, const RunParts& parts) {
  // The budget counts from the click or the quit, not from when the lock came free.
  const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
  std::optional<TaskHandle> sampling, upload, screenshots;
  std::optional<SyncContext> sync;
  {
    auto state = tracker.state->lock();
    if (!state->status.running) return;
    tracker.active->store(false);
    // Before the stop is signalled, so that no task begins a request without it.
    if (state->sync) state->sync->stop_deadline->set(deadline);
    state->stop_tx->send(true);

    std::optional<ClosedSegment> last = close_bucket_now(state->open_bucket);
    if (last && state->workspace_id) {
      auto buffer = tracker.buffer->lock();  // TrackerState is still held: the lock order
      // A refused row is held for the final flush (or the next run); the stop goes on.
      write_segment_rows(*state, buffer->connection, *state->workspace_id, state->assignment, *last,
                         std::nullopt);
    }

    sampling = std::exchange(state->sampling_task, std::nullopt);
    upload = std::exchange(state->sync_task, std::nullopt);
    screenshots = std::exchange(state->screenshot_task, std::nullopt);
    sync = std::exchange(state->sync, std::nullopt);
    state->status.running = false;
    state->status.started_at.reset();
    state->workspace_id.reset();
  }
  // The tasks need TrackerState to finish their current tick, so it is released first.
  join_task(sampling);
  join_task(upload);
  join_task(screenshots);

  // The final flush: one more segment drain.
  if (sync) final_flush(tracker, parts, *sync);
  log::info(kTarget, "tracker stopped");
}

}  // namespace agent::tracker
