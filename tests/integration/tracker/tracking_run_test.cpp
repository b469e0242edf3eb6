#include "tracker/tracking_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "core/error.h"
#include "run_parts.h"
#include "support/process.h"
#include "tracker/tracking_commands.h"

namespace agent::tracker::testing {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

settings::AgentSettings paired_settings() {
  settings::AgentSettings s;
  s.api_base_url = "https://example.test/api";
  s.workspace_id = "ws-1";
  s.default_project_id = "p1";
  s.default_task_id = "t1";
  s.default_description = "writing";
  s.default_billable = true;
  s.capture_interval_seconds = 1;
  s.sync_interval_seconds = 3;
  return s;
}

RunSources sources(settings::AgentSettings s = paired_settings(),
                   std::optional<std::string> token = "pmx_token") {
  return RunSources{[s] { return s; }, [token] { return token; }};
}

std::string start_error(const Tracker& t, const RunSources& src, const RunParts& parts) {
  try {
    start_tracking(t, src, parts);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A Firefox bucket opened 30 s ago and last sampled 5 s ago, on both clocks.
UsageBucket firefox_bucket_sampled_lately() {
  UsageBucket b;
  b.app_name = "Firefox";
  b.started_at = time_text::Clock::now() - 30s;
  b.ended_at = b.started_at + 25s;
  b.started_boottime = time_text::BootClock::now() - 30s;
  b.ended_boottime = b.started_boottime + 25s;
  return b;
}

class TrackingRun : public TrackerFixture {
 protected:
  ~TrackingRun() override { stop_tracking(tracker_, recorded_.parts()); }

  void start(RunSources src = sources()) { start_tracking(tracker_, src, recorded_.parts()); }
  void stop() { stop_tracking(tracker_, recorded_.parts()); }
  // Runs one sampling tick to its end.
  void tick(Scripted s) {
    recorded_.probe->push(std::move(s));
    recorded_.gate.tick();
  }

  RecordedParts recorded_;
};

TEST_F(TrackingRun, RefusedStartsNameTheFirstMissingPieceAndChangeNothing) {
  LogCapture log;
  auto nested_failure = [] {
    try {
      throw Error("expected value at line 1 column 1");
    } catch (...) {
      rethrow_with_context("parsing /home/u/.config/desktop-agent/settings.json");
    }
    return settings::AgentSettings{};
  };
  settings::AgentSettings unpaired = paired_settings();
  unpaired.workspace_id.reset();
  struct Case {
    RunSources src;
    std::string text;
  } cases[] = {
      {{nested_failure, [] { return std::optional<std::string>("t"); }},
       "parsing /home/u/.config/desktop-agent/settings.json"},
      {{[] { return paired_settings(); },
        []() -> std::optional<std::string> { throw Error("opening keyring entry"); }},
       "opening keyring entry"},
      {sources(unpaired, nullopt), "no token configured \xE2\x80\x94 set one in Settings first"},
      {sources(paired_settings(), nullopt),
       "no token configured \xE2\x80\x94 set one in Settings first"},
      {sources(unpaired), "workspace_id not configured \xE2\x80\x94 pair the agent first"},
  };
  for (const Case& c : cases) EXPECT_EQ(start_error(tracker_, c.src, recorded_.parts()), c.text);
  EXPECT_FALSE(*tracker_.active);
  auto state = tracker_.state->lock();
  EXPECT_FALSE(state->status.running);
  EXPECT_FALSE(state->sampling_task);
  EXPECT_FALSE(state->workspace_id);
  EXPECT_TRUE(recorded_.uploads.empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(TrackingRun, StartSetsUpOneRunAndASecondStartChangesNothing) {
  LogCapture log;
  auto before = time_text::Clock::now();
  start();
  start();
  EXPECT_EQ(log.count("INFO  pelmitrax_desktop_agent_lib::tracker] tracker started for workspace "
                      "ws-1"),
            1u);
  EXPECT_TRUE(*tracker_.active);
  EXPECT_EQ(recorded_.sampling_periods, std::vector<std::uint64_t>{2});
  ASSERT_EQ(recorded_.uploads.size(), 1u);
  ASSERT_EQ(recorded_.screenshots.size(), 1u);

  const UploadTaskArgs& up = recorded_.uploads[0];
  EXPECT_EQ(up.period_seconds, 10u);
  EXPECT_EQ(up.sync.api_base_url, "https://example.test/api");
  EXPECT_EQ(up.sync.token, "pmx_token");
  EXPECT_EQ(up.sync.workspace_id, "ws-1");
  EXPECT_EQ(up.sync.default_project_id, "p1");
  EXPECT_EQ(up.sync.request_timeout, 15s);
  EXPECT_EQ(up.sync.batch_size, 50u);
  AppUsageSwitches fresh = up.policy->get();
  EXPECT_TRUE(fresh.enabled);
  EXPECT_FALSE(fresh.collect_domains || fresh.collect_window_titles ||
               fresh.collect_input_activity);
  EXPECT_EQ(recorded_.screenshots[0].workspace_id, "ws-1");
  EXPECT_EQ(recorded_.screenshots[0].active, tracker_.active);

  auto state = tracker_.state->lock();
  EXPECT_TRUE(state->status.running);
  ASSERT_TRUE(state->status.started_at);
  EXPECT_GE(*state->status.started_at, before);
  EXPECT_EQ(state->workspace_id, "ws-1");
  EXPECT_EQ(state->assignment.project_id, "p1");
  EXPECT_EQ(state->assignment.task_id, "t1");
  EXPECT_EQ(state->assignment.description, "writing");
  EXPECT_TRUE(state->assignment.billable);
  ASSERT_TRUE(state->sync);
  EXPECT_EQ(state->sync->token, "pmx_token");
  EXPECT_TRUE(state->sampling_task && state->sync_task && state->screenshot_task);
}

TEST_F(TrackingRun, AStartWhoseTaskCannotBeCreatedChangesNothing) {
  // The sampling task is already running when a later task cannot be created; its first
  // tick waits for TrackerState while the failed start holds it.
  enum class Failing { Upload, Screenshots };
  for (Failing failing : {Failing::Upload, Failing::Screenshots}) {
    SCOPED_TRACE(failing == Failing::Upload ? "upload" : "screenshots");
    LogCapture log;
    recorded_.probe->push({10, "Orphan", "tick"});
    const auto stop_before = tracker_.state->lock()->stop_tx;
    const int ended_before = recorded_.tasks_ended;

    RunParts p = recorded_.parts();
    auto sampler = std::make_shared<int>(0);
    std::weak_ptr<int> sampler_alive = sampler;
    p.sampling_waiter = [&sampler](std::uint64_t) {
      return rt::TickWaiter([s = std::move(sampler), first = true](rt::StopReceiver& stop) mutable {
        if (std::exchange(first, false)) return rt::Woke::Tick;
        while (!stop.wait_changed_until(rt::SteadyClock::now() + 1h)) {
        }
        stop.take_changed();
        return rt::Woke::Stop;
      });
    };
    auto cannot_create = [] { return std::system_error(EAGAIN, std::generic_category()); };
    if (failing == Failing::Upload) {
      p.spawn_upload = [&](UploadTaskArgs) -> std::thread { throw cannot_create(); };
    } else {
      p.spawn_screenshots = [&](ScreenshotTaskArgs) -> std::thread { throw cannot_create(); };
    }
    EXPECT_EQ(start_error(tracker_, sources(), p), cannot_create().what());

    EXPECT_TRUE(sampler_alive.expired()) << "the sampling task was stopped and joined";
    EXPECT_EQ(recorded_.tasks_ended, ended_before + (failing == Failing::Screenshots ? 1 : 0))
        << "the upload task was stopped and joined";
    EXPECT_FALSE(*tracker_.active);
    {
      auto state = tracker_.state->lock();
      EXPECT_FALSE(state->status.running);
      EXPECT_FALSE(state->status.started_at);
      EXPECT_FALSE(state->workspace_id);
      EXPECT_FALSE(state->sync);
      EXPECT_EQ(state->stop_tx, stop_before);
      EXPECT_FALSE(state->assignment.project_id);
      EXPECT_FALSE(state->sampling_task || state->sync_task || state->screenshot_task);
      EXPECT_FALSE(state->open_bucket) << "the waiting tick opened a bucket";
      EXPECT_FALSE(state->status.current_app);
    }
    EXPECT_EQ(log.count("tracker started"), 0u);
  }

  // The next start is a whole run again, and its stop ends it.
  start();
  EXPECT_TRUE(tracker_.state->lock()->status.running);
  stop();
  EXPECT_FALSE(tracker_.state->lock()->status.running);
}

TEST_F(TrackingRun, StopEndsTheTasksThenFlushesAndASecondStopDoesNothing) {
  LogCapture log;
  bool tasks_ended_before_flush = false, no_lock_held = false;
  recorded_.drain = [&](rt::Guarded<queue::LocalBuffer>& buffer, const SyncContext& sync) {
    tasks_ended_before_flush = recorded_.tasks_ended == 2 && !recorded_.probe->calls();
    // The flush is handed the buffer itself and locks it around its own steps only.
    no_lock_held = &buffer == tracker_.buffer.get() && tracker_.state->try_lock().has_value() &&
                   tracker_.buffer->try_lock().has_value();
    EXPECT_EQ(sync.token, "pmx_token");
    return DrainCounts{3, 0, 2};
  };
  start();
  auto started = time_text::Clock::now();
  stop();
  EXPECT_EQ(recorded_.tasks_ended, 2);
  EXPECT_TRUE(tasks_ended_before_flush);
  EXPECT_TRUE(no_lock_held);
  EXPECT_FALSE(*tracker_.active);
  {
    auto state = tracker_.state->lock();
    EXPECT_FALSE(state->status.running);
    EXPECT_FALSE(state->status.started_at);
    EXPECT_FALSE(state->workspace_id);
    EXPECT_FALSE(state->sync);
    EXPECT_FALSE(state->sampling_task || state->sync_task || state->screenshot_task);
    EXPECT_TRUE(state->stop_tx->value());
    EXPECT_EQ(state->assignment.project_id, "p1") << "the assignment stays after a stop";
    ASSERT_TRUE(state->status.last_sync_at);
    EXPECT_GE(*state->status.last_sync_at, started);
    EXPECT_EQ(state->status.last_sync_uploaded, 3u);
    EXPECT_EQ(state->status.last_sync_failed, 0u);
    EXPECT_EQ(state->status.pending_count, 2u);
    EXPECT_EQ(sync_state_text(state->status.sync_state), std::string("pending"));
  }
  std::string after_first = log.text();
  EXPECT_EQ(
      log.count("INFO  pelmitrax_desktop_agent_lib::tracker] final flush: 3 uploaded, 2 pending"),
      1u);
  EXPECT_EQ(log.count("INFO  pelmitrax_desktop_agent_lib::tracker] tracker stopped"), 1u);
  EXPECT_LT(after_first.find("final flush"), after_first.find("tracker stopped"));
  stop();
  EXPECT_EQ(log.text(), after_first);
}

TEST_F(TrackingRun, AFailedFinalFlushIsReportedAndItsErrorOutlivesLaterSuccess) {
  LogCapture log;
  recorded_.drain = [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) -> DrainCounts {
    throw Error("error sending request for url (https://example.test/api/time-entries)");
  };
  start();
  stop();
  {
    auto state = tracker_.state->lock();
    EXPECT_EQ(state->status.last_error,
              "sync: error sending request for url (https://example.test/api/time-entries)");
    EXPECT_EQ(sync_state_text(state->status.sync_state), std::string("offline"));
    EXPECT_FALSE(state->status.last_sync_at);
  }
  EXPECT_EQ(log.count("WARN  pelmitrax_desktop_agent_lib::tracker] final flush failed, rows kept "
                      "on disk: error sending request for url"),
            1u);

  recorded_.drain = [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
    return DrainCounts{1, 0, 0};
  };
  start();
  stop();
  auto state = tracker_.state->lock();
  EXPECT_EQ(sync_state_text(state->status.sync_state), std::string("synced"));
  EXPECT_EQ(state->status.last_error,
            "sync: error sending request for url (https://example.test/api/time-entries)");
}

TEST_F(TrackingRun, AStartDuringTheFinalFlushBeginsANewRunAndTheFlushStillReports) {
  // The fixture's own stop runs this drain again after the test body: start only once.
  auto started_again = std::make_shared<bool>(false);
  recorded_.drain = [this, started_again](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
    // The stopped state is already visible: a start now begins the next run at once.
    if (!std::exchange(*started_again, true)) start();
    return DrainCounts{2, 0, 0};
  };
  start();
  stop();
  auto state = tracker_.state->lock();
  EXPECT_TRUE(state->status.running);
  EXPECT_TRUE(state->sampling_task);
  EXPECT_EQ(state->status.last_sync_uploaded, 2u);
  EXPECT_EQ(sync_state_text(state->status.sync_state), std::string("synced"));
  EXPECT_EQ(recorded_.uploads.size(), 2u);
}

TEST_F(TrackingRun, StopWritesTheOpenBucketAsALastSegmentOnlyFromFiveSeconds) {
  struct Case {
    std::chrono::milliseconds age;
    bool written;
  } cases[] = {{6500ms, true}, {4000ms, false}};
  for (const Case& c : cases) {
    exec("DELETE FROM pending_segments");
    start();
    {
      auto state = tracker_.state->lock();
      UsageBucket b;
      b.app_name = "Firefox";
      b.window_title = "Docs";
      b.started_at = b.ended_at = time_text::Clock::now() - c.age;
      b.started_boottime = b.ended_boottime = time_text::BootClock::now() - c.age;
      state->open_bucket = b;
    }
    auto before = time_text::unix_seconds(time_text::Clock::now());
    stop();
    EXPECT_FALSE(tracker_.state->lock()->open_bucket);
    auto segments = table("pending_segments");
    ASSERT_EQ(segments.size(), c.written ? 1u : 0u) << c.age.count();
    EXPECT_TRUE(table("pending_app_usage").empty()) << "no usage row for the last segment";
    if (!c.written) continue;
    EXPECT_EQ(segments[0]["app_name"], "Firefox");
    EXPECT_EQ(segments[0]["duration_seconds"], "6");
    EXPECT_GE(std::stoll(*segments[0]["ended_at"]), before);
    EXPECT_EQ(segments[0]["workspace_id"], "ws-1");
    EXPECT_EQ(segments[0]["project_id"], "p1");
  }
}

TEST_F(TrackingRun, ALastSegmentRefusedByALockedDatabaseIsWrittenAndSentByTheFinalFlush) {
  sqlite3_busy_timeout(tracker_.buffer->lock()->connection.handle(), 20);
  queue::Connection other = queue::Connection::open(dir_.path() / "agent.db", 0);
  std::vector<std::string> drained_apps;
  recorded_.drain = [&](rt::Guarded<queue::LocalBuffer>& buffer, const SyncContext&) {
    for (Row& r : rows(buffer.lock()->connection, "pending_segments"))
      drained_apps.push_back(r["app_name"].value_or(""));
    return DrainCounts{0, 0, static_cast<std::uint32_t>(drained_apps.size())};
  };
  // Another program holds agent.db while the stop writes the last segment and lets it go
  // before the final flush: the upload task, which the stop waits for in between, does that
  // once the stop has released TrackerState with the segment held.
  std::optional<std::uint32_t> held_at_stop;
  RunParts parts = recorded_.parts();
  parts.spawn_upload = [&](UploadTaskArgs a) {
    return std::thread([&, stop = a.stop]() mutable {
      while (!stop.value()) stop.wait_changed_until(rt::SteadyClock::now() + 1s);
      test::wait_until([&] { return !tracker_.state->lock()->status.running; });
      held_at_stop = tracker_.state->lock()->status.unsaved_count;
      other.exec("COMMIT");
    });
  };
  start_tracking(tracker_, sources(), parts);
  {
    auto state = tracker_.state->lock();
    state->open_bucket = firefox_bucket_sampled_lately();
  }
  other.exec("BEGIN EXCLUSIVE");
  LogCapture log;
  stop();

  EXPECT_EQ(held_at_stop, 1u);
  EXPECT_EQ(log.count("buffer enqueue failed: database is locked"), 1u) << log.text();
  EXPECT_EQ(drained_apps, std::vector<std::string>{"Firefox"});
  EXPECT_EQ(table("pending_segments").size(), 1u);
  auto state = tracker_.state->lock();
  EXPECT_EQ(state->status.unsaved_count, 0u);
  EXPECT_EQ(state->status.last_error, nullopt);
}

TEST_F(TrackingRun, RowsStillHeldInMemoryAfterTheFinalFlushAreNamedWithTheirCount) {
  // Another program keeps agent.db through the whole stop: the last segment cannot be written,
  // not even by the final flush, and lives in this process only. The warning that says rows
  // are kept on disk must not be given for it.
  sqlite3_busy_timeout(tracker_.buffer->lock()->connection.handle(), 20);
  queue::Connection other = queue::Connection::open(dir_.path() / "agent.db", 0);
  struct Case {
    bool drain_fails;
    std::string drain_line;
  } const cases[] = {
      {true,
       "WARN  pelmitrax_desktop_agent_lib::tracker] final flush failed: database is locked\n"},
      {false, "INFO  pelmitrax_desktop_agent_lib::tracker] final flush: 0 uploaded, 0 pending\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drain_line);
    recorded_.drain = [&c](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
      if (c.drain_fails) throw Error("database is locked");
      return DrainCounts{};
    };
    start();
    {
      auto state = tracker_.state->lock();
      state->open_bucket = firefox_bucket_sampled_lately();
    }
    other.exec("BEGIN EXCLUSIVE");
    LogCapture log;
    stop();
    other.exec("COMMIT");
    EXPECT_EQ(log.count(c.drain_line), 1u) << log.text();
    EXPECT_EQ(log.count("rows kept on disk"), 0u) << log.text();
    EXPECT_EQ(log.count("ERROR pelmitrax_desktop_agent_lib::tracker] final flush: 1 rows that "
                        "agent.db refused are held in memory only and are lost if the agent "
                        "ends now\n"),
              1u)
        << log.text();
    EXPECT_EQ(tracker_.state->lock()->status.unsaved_count, 1u);
    // The next run writes it.
    recorded_.drain = [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
      return DrainCounts{};
    };
    start();
    stop();
    EXPECT_EQ(tracker_.state->lock()->status.unsaved_count, 0u);
    exec("DELETE FROM pending_segments");
  }
}

TEST_F(TrackingRun, TheStopGivesTheRunsRequestsADeadlineBeforeItSignalsTheStop) {
  // What the tasks and the final flush see: no deadline while the run lasts, then one about
  // ten seconds after the stop began, set before the stop signal reads true.
  std::optional<std::optional<StopDeadline::TimePoint>> seen_at_stop;
  std::optional<StopDeadline::TimePoint> seen_by_flush;
  RunParts parts = recorded_.parts();
  parts.spawn_upload = [&](UploadTaskArgs a) {
    return std::thread([&, a]() mutable {
      while (!a.stop.value()) a.stop.wait_changed_until(rt::SteadyClock::now() + 1s);
      seen_at_stop = a.sync.stop_deadline->get();
    });
  };
  parts.drain_segments = [&](rt::Guarded<queue::LocalBuffer>&, const SyncContext& sync) {
    seen_by_flush = sync.stop_deadline->get();
    return DrainCounts{};
  };
  start_tracking(tracker_, sources(), parts);
  EXPECT_FALSE(tracker_.state->lock()->sync->stop_deadline->get());
  const auto before = std::chrono::steady_clock::now();
  stop_tracking(tracker_, parts);
  ASSERT_TRUE(seen_at_stop && *seen_at_stop);
  EXPECT_GE(**seen_at_stop, before + kStopBudget);
  EXPECT_LE(**seen_at_stop, std::chrono::steady_clock::now() + kStopBudget);
  EXPECT_EQ(seen_by_flush, *seen_at_stop);

  // The next run's context starts without one.
  start_tracking(tracker_, sources(), parts);
  EXPECT_FALSE(tracker_.state->lock()->sync->stop_deadline->get());
  stop_tracking(tracker_, parts);
}

TEST_F(TrackingRun, ADrainRefusedForItsCredentialsNamesTheRefusalInTheStatus) {
  LogCapture log;
  recorded_.drain = [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
    DrainCounts c{0, 1, 3};
    c.end = DrainEnd::Credentials;
    c.refusal = "HTTP 401 Unauthorized on POST /time-entries: token revoked";
    return c;
  };
  start();
  stop();
  auto s = tracker_.state->lock()->status;
  EXPECT_EQ(s.last_error, "sync: HTTP 401 Unauthorized on POST /time-entries: token revoked");
  EXPECT_EQ(sync_state_text(s.sync_state), std::string("offline"));
  EXPECT_EQ(s.pending_count, 3u);
  EXPECT_EQ(log.count("WARN  pelmitrax_desktop_agent_lib::tracker] final flush refused, rows kept "
                      "on disk: HTTP 401 Unauthorized on POST /time-entries: token revoked\n"),
            1u)
      << log.text();

  // A drain that gets nothing through keeps it; once the service takes a row (a new token),
  // it no longer stands.
  recorded_.drain = [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
    return DrainCounts{0, 0, 3};
  };
  start();
  stop();
  EXPECT_EQ(tracker_.state->lock()->status.last_error,
            "sync: HTTP 401 Unauthorized on POST /time-entries: token revoked");
  recorded_.drain = [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
    return DrainCounts{3, 0, 0};
  };
  start();
  stop();
  EXPECT_EQ(tracker_.state->lock()->status.last_error, nullopt);
}

TEST_F(TrackingRun, ASecondRunReusesTheListenerCountersAndStartsFromTheDefaultPolicy) {
  start();
  recorded_.uploads.back().policy->set({true, false, false, true});  // the service's answer
  tick({10, "A", "a"});
  ASSERT_EQ(recorded_.listener->starts(), 1);
  stop();
  InputCounters first = recorded_.listener->counters()[0];
  first.keystrokes->fetch_add(3);  // typed between the two runs

  start();
  AppUsageSwitches fresh = recorded_.uploads.back().policy->get();
  EXPECT_FALSE(fresh.collect_input_activity);
  recorded_.uploads.back().policy->set({true, false, false, true});
  tick({100, "B", "b"});
  EXPECT_EQ(recorded_.listener->starts(), 1);
  auto state = tracker_.state->lock();
  EXPECT_EQ(state->input->keystrokes, first.keystrokes);
  ASSERT_TRUE(state->open_bucket);
  EXPECT_EQ(state->open_bucket->keystroke_count, 3u);
}

TEST_F(TrackingRun, StatusCountsTheWorkspacesRowsAndKeepsTheLastCountWhileTheBufferIsBusy) {
  start();
  tick({10, "Firefox", "Docs", 7});
  exec(
      "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id) "
      "VALUES ('a', 1, 2, 1, 'ws-1'), ('b', 1, 2, 1, 'ws-1'), ('c', 1, 2, 1, 'ws-other')");
  TrackerStatus status = current_status(tracker_);
  EXPECT_EQ(status.pending_count, 2u);
  EXPECT_EQ(status.current_app, "Firefox");
  EXPECT_EQ(status.idle_seconds, 7u);

  {
    auto busy = tracker_.buffer->lock();  // a write in progress: the count cannot be taken
    busy->connection.exec(
        "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, workspace_id) "
        "VALUES ('d', 1, 2, 1, 'ws-1')");
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(current_status(tracker_).pending_count, 2u) << "the last count, not the stored 0";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  EXPECT_EQ(current_status(tracker_).pending_count, 3u);

  exec("DROP TABLE pending_segments");
  EXPECT_EQ(current_status(tracker_).pending_count, 3u) << "a failed count keeps the last one";
}

TEST_F(TrackingRun, StatusAfterAStopKeepsTheLastSampleAndTheFlushCount) {
  recorded_.drain = [](rt::Guarded<queue::LocalBuffer>&, const SyncContext&) {
    return DrainCounts{0, 0, 4};
  };
  start();
  tick({10, "Code", "main.cpp", 12});
  stop();
  AppState app{std::make_shared<Tracker>(tracker_), std::make_shared<RunSources>(sources()),
               std::make_shared<RunParts>(recorded_.parts())};
  EXPECT_EQ(cmd_stop(app), nullptr);
  nlohmann::ordered_json status = cmd_status(app);
  std::string text = status.dump();
  EXPECT_EQ(
      text.substr(0, text.find("\"last_sync_at\"")),
      R"({"running":false,"started_at":null,"current_app":"Code","current_window":"main.cpp",)"
      R"("idle_seconds":12,"is_idle":false,"pending_count":4,)");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["current_app"], "Code");
  EXPECT_EQ(status["pending_count"], 4);
  EXPECT_EQ(status["sync_state"], "pending");
  EXPECT_TRUE(status["last_sync_at"].is_string());
  EXPECT_EQ(
      text.substr(text.find("\"last_sync_uploaded\"")),
      R"("last_sync_uploaded":0,"last_sync_failed":0,"last_error":null,"sync_state":"pending",)"
      R"("unsaved_count":0})");
}

}  // namespace
}  // namespace agent::tracker::testing
