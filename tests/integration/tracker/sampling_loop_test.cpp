#include "tracker/sampling_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "run_parts.h"
#include "support/process.h"
#include "tracking_fixture.h"

namespace agent::tracker::testing {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

class Sampling : public TrackerFixture {
 protected:
  SamplingTask task(std::uint64_t period = 10, std::uint64_t threshold = 300) {
    return SamplingTask{"ws-1",    Assignment{"p1", "t1", "desc", true},
                        period,    threshold,
                        policy_,   tracker_.state,
                        counters_, tracker_.buffer};
  }
  void tick(const SamplingTask& t, Scripted s) {
    probe_.push(std::move(s));
    EXPECT_EQ(sampling_tick(t, receiver_, probe_, listener_), TickOutcome::Continue);
  }
  void allow(AppUsageSwitches s) { policy_->set(s); }

  std::shared_ptr<AppUsagePolicy> policy_ = std::make_shared<AppUsagePolicy>();
  std::shared_ptr<rt::StopSignal> stop_ = rt::StopSignal::create(false);
  rt::StopReceiver receiver_{stop_};
  ScriptedProbe probe_;
  InputCounters counters_;
  RecordingListener listener_;
};

TEST_F(Sampling, AWindowChangeWritesTheSegmentAndItsUsageRow) {
  LogCapture log;
  SamplingTask t = task();
  tick(t, {10, "Firefox", "Docs", 3});
  tick(t, {20, "Firefox", "Docs", 30});  // 30 s idle with a 10 s period: an inactive tick
  EXPECT_TRUE(table("pending_segments").empty());
  tick(t, {30, "Code", "main.cpp", 0});

  auto segments = table("pending_segments");
  ASSERT_EQ(segments.size(), 1u);
  Row& s = segments[0];
  EXPECT_TRUE(is_uuid_v7(s["id"]));
  EXPECT_EQ(s["started_at"], std::to_string(kT0Unix + 10));
  EXPECT_EQ(s["ended_at"], std::to_string(kT0Unix + 30));
  EXPECT_EQ(s["duration_seconds"], "20");
  EXPECT_EQ(s["app_name"], "Firefox");
  EXPECT_EQ(s["window_title"], "Docs");
  EXPECT_EQ(s["project_id"], "p1");
  EXPECT_EQ(s["task_id"], "t1");
  EXPECT_EQ(s["description"], "desc");
  EXPECT_EQ(s["workspace_id"], "ws-1");
  EXPECT_EQ(s["billable"], "1");
  EXPECT_EQ(s["attempt_count"], "0");

  auto usage = table("pending_app_usage");
  ASSERT_EQ(usage.size(), 1u);
  Row& u = usage[0];
  EXPECT_TRUE(is_uuid_v7(u["id"]));
  EXPECT_TRUE(is_uuid_v7(u["idempotency_key"]));
  EXPECT_NE(u["id"], u["idempotency_key"]);
  EXPECT_EQ(u["workspace_id"], "ws-1");
  EXPECT_EQ(u["started_at"], std::to_string(kT0Unix + 10));
  EXPECT_EQ(u["ended_at"], std::to_string(kT0Unix + 30));
  EXPECT_EQ(u["app_name"], "Firefox");
  EXPECT_EQ(u["window_title"], nullopt) << "titles are not collected by default";
  EXPECT_EQ(u["domain"], nullopt);
  EXPECT_EQ(u["project_id"], "p1");
  EXPECT_EQ(u["task_id"], "t1");
  EXPECT_EQ(u["time_entry_id"], nullopt);
  EXPECT_EQ(u["billable"], "1");
  EXPECT_EQ(u["keystroke_count"], "0");
  EXPECT_EQ(u["mouse_event_count"], "0");
  EXPECT_EQ(u["activity_level"], "50");

  auto state = tracker_.state->lock();
  EXPECT_EQ(state->status.current_app, "Code");
  EXPECT_EQ(state->status.current_window, "main.cpp");
  ASSERT_TRUE(state->open_bucket);
  EXPECT_EQ(state->open_bucket->started_at, kT0 + 30s);
  EXPECT_EQ(
      log.count("DEBUG pelmitrax_desktop_agent_lib::tracker] segment closed: Firefox \xE2\x80\x94 "
                "Docs for 20s"),
      1u)
      << log.text();
}

TEST_F(Sampling, ShortBucketsAndIdleSamplesWriteNothing) {
  SamplingTask two_seconds = task(2);
  tick(two_seconds, {0, "A", "a"});
  tick(two_seconds, {2, "A", "a"});
  tick(two_seconds, {4, "A", "a", 400});  // idle: closes a 4-second bucket
  EXPECT_TRUE(table("pending_segments").empty());
  EXPECT_TRUE(table("pending_app_usage").empty());
  EXPECT_FALSE(tracker_.state->lock()->open_bucket);

  SamplingTask always_idle = task(10, 0);
  for (int at : {10, 20, 30}) tick(always_idle, {at, "A", "a"});
  EXPECT_FALSE(tracker_.state->lock()->open_bucket);
  EXPECT_TRUE(table("pending_segments").empty());
  auto state = tracker_.state->lock();
  EXPECT_TRUE(state->status.is_idle);
  EXPECT_EQ(state->status.current_app, "A");
}

TEST_F(Sampling, UsageRowsFollowThePolicyAndThePrivacyRules) {
  struct Case {
    const char* name;
    AppUsageSwitches switches;
    std::optional<std::string> app;
    bool usage_row;
    std::optional<std::string> usage_title, usage_app;
  } cases[] = {
      {"usage collection off", {false, true, true, true}, "Firefox", false, nullopt, nullopt},
      {"titles collected", {true, false, true, false}, "Firefox", true, "secret plan", "Firefox"},
      {"excluded application", {true, true, true, false}, "KeePassXC", true, nullopt, "KeePassXC"},
      {"blank application name", {true, true, true, false}, "   ", false, nullopt, nullopt},
      {"no application", {true, true, true, false}, nullopt, false, nullopt, nullopt},
      {"name is trimmed", {true, false, false, false}, " Gimp\t", true, nullopt, "Gimp"},
  };
  int at = 0;
  for (const Case& c : cases) {
    exec("DELETE FROM pending_segments; DELETE FROM pending_app_usage;");
    tracker_.state->lock()->open_bucket.reset();
    allow(c.switches);
    SamplingTask t = task();
    tick(t, {at += 10, c.app, "secret plan"});
    tick(t, {at += 10, "Next", "x"});
    auto segments = table("pending_segments");
    ASSERT_EQ(segments.size(), 1u) << c.name;
    EXPECT_EQ(segments[0]["app_name"], c.app) << c.name;
    EXPECT_EQ(segments[0]["window_title"], "secret plan") << "segment rows keep the title";
    auto usage = table("pending_app_usage");
    ASSERT_EQ(usage.size(), c.usage_row ? 1u : 0u) << c.name;
    if (!c.usage_row) continue;
    EXPECT_EQ(usage[0]["window_title"], c.usage_title) << c.name;
    EXPECT_EQ(usage[0]["domain"], nullopt) << c.name;
    EXPECT_EQ(usage[0]["app_name"], c.usage_app) << c.name;
  }
}

TEST_F(Sampling, InputCountingStartsOneListenerAndDecidesActivity) {
  LogCapture log;
  allow({true, false, false, true});
  SamplingTask t = task();
  counters_.keystrokes->store(4);  // counted before the first tick: swapped out by it
  tick(t, {10, "A", "a", 0});
  tick(t, {20, "A", "a", 0});  // no input this tick: inactive although the user is not idle
  counters_.mouse_events->store(2);
  tick(t, {30, "A", "a", 0});
  EXPECT_EQ(listener_.starts(), 1);
  EXPECT_EQ(log.count("INFO  pelmitrax_desktop_agent_lib::tracker] activity capture: OS "
                      "keyboard/mouse hook started (workspace allows input activity; counts "
                      "only, never content)"),
            1u);
  {
    auto state = tracker_.state->lock();
    ASSERT_TRUE(state->input);
    EXPECT_EQ(state->input->keystrokes, counters_.keystrokes);
    ASSERT_TRUE(state->open_bucket);
    EXPECT_EQ(state->open_bucket->keystroke_count, 4u);
    EXPECT_EQ(state->open_bucket->mouse_event_count, 2u);
    EXPECT_EQ(state->open_bucket->samples, 3u);
    EXPECT_EQ(state->open_bucket->active_samples, 2u);
  }
  EXPECT_EQ(*counters_.keystrokes + *counters_.mouse_events, 0u);

  // Counting switched off: counters are still swapped, but their events do not count.
  allow({true, false, false, false});
  counters_.keystrokes->store(9);
  tick(t, {40, "B", "b", 0});
  EXPECT_EQ(*counters_.keystrokes, 0u);
  auto usage = table("pending_app_usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["keystroke_count"], "4");
  EXPECT_EQ(usage[0]["mouse_event_count"], "2");
  EXPECT_EQ(usage[0]["activity_level"], "67");
  EXPECT_EQ(tracker_.state->lock()->open_bucket->keystroke_count, 0u);

  // A later run with the listener recorded starts none; a failed listener reads 0 and 0.
  allow({true, false, false, true});
  SamplingTask next_run = task();
  tick(next_run, {50, "B", "b", 0});
  EXPECT_EQ(listener_.starts(), 1);
  EXPECT_EQ(tracker_.state->lock()->open_bucket->active_samples, 1u) << "the switched-off tick";
}

TEST_F(Sampling, AClockJumpEachWayOrAGapEndsTheSegmentAndBillsNoneOfIt) {
  struct Written {
    int start, end;
    std::int64_t activity;
    bool operator==(const Written&) const = default;
  };
  struct Case {
    const char* name;
    std::uint64_t threshold;
    std::vector<Scripted> ticks;  // a 10 s period; idle_seconds decides activity
    std::vector<Written> rows;    // segment and usage rows alike, wall seconds from kT0
    std::string log_line;
  } cases[] = {
      {"the wall clock steps 2 h forward during 20 s of work",
       300,
       {{10, "Editor", "a"},
        {20, "Editor", "a"},
        {7230, "Editor", "a", 0, 30},
        {7240, "Editor", "a", 0, 40},
        {7250, "Browser", "b", 0, 50}},
       {{10, 30, 100}, {7230, 7250, 100}},
       "the wall clock moved +7200s against the elapsed time: the open segment ends here and a "
       "new one begins"},
      {"the wall clock steps 1 h back",
       300,
       {{10, "Editor", "a"},
        {20, "Editor", "a"},
        {30, "Editor", "a"},
        {-3560, "Editor", "a", 0, 40},
        {-3550, "Editor", "a", 0, 50},
        {-3540, "Browser", "b", 0, 60}},
       {{10, 40, 100}, {-3560, -3540, 100}},
       "the wall clock moved -3600s"},
      {"stopped for 240 s under a 300 s threshold, then another window",
       300,
       {{10, "Editor", "a"},
        {20, "Editor", "a"},
        {30, "Editor", "a"},
        {40, "Editor", "a"},
        {50, "Editor", "a"},
        {290, "Editor", "a", 240},
        {300, "Browser", "b"}},
       {{10, 50, 100}, {290, 300, 0}},
       "no sample for 240s (the machine slept or the agent was stopped): the open segment ends "
       "at its last sample"},
      {"stopped under a 60 s threshold, no input on resume",
       60,
       {{10, "Editor", "a"},
        {20, "Editor", "a"},
        {30, "Editor", "a"},
        {40, "Editor", "a"},
        {50, "Editor", "a"},
        {213, "Editor", "a", 163}},
       {{10, 50, 100}},
       "no sample for 163s"},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM pending_segments; DELETE FROM pending_app_usage;");
    tracker_.state->lock()->open_bucket.reset();
    LogCapture log;
    SamplingTask t = task(10, c.threshold);
    for (const Scripted& s : c.ticks) tick(t, s);
    std::vector<Written> segments, usage;
    for (Row& r : table("pending_segments")) {
      Written w{int(std::stoll(*r["started_at"]) - kT0Unix),
                int(std::stoll(*r["ended_at"]) - kT0Unix), 0};
      EXPECT_EQ(std::stoll(*r["duration_seconds"]), w.end - w.start) << c.name;
      segments.push_back(w);
    }
    for (Row& r : table("pending_app_usage"))
      usage.push_back({int(std::stoll(*r["started_at"]) - kT0Unix),
                       int(std::stoll(*r["ended_at"]) - kT0Unix),
                       std::stoll(*r["activity_level"])});
    std::vector<Written> expected_segments;
    for (Written w : c.rows) expected_segments.push_back({w.start, w.end, 0});
    EXPECT_EQ(segments, expected_segments) << c.name;
    EXPECT_EQ(usage, c.rows) << c.name;
    EXPECT_EQ(log.count("INFO  pelmitrax_desktop_agent_lib::tracker] " + c.log_line), 1u)
        << c.name << "\n"
        << log.text();
  }
}

TEST_F(Sampling, AStopAfterAGapOrAJumpBillsNeither) {
  using time_text::BootClock;
  using time_text::Clock;
  struct Case {
    const char* name;
    // The bucket's first and last sample, in seconds before the stop on each clock.
    int wall_first, wall_last, boot_first, boot_last;
    std::optional<std::int64_t> duration;
  } cases[] = {
      {"a stop between two ticks", 30, 5, 30, 5, 30},
      {"a stop after a suspend", 300, 250, 300, 250, 50},
      {"a stop after the wall clock stepped 2 h forward", 7230, 7205, 30, 5, 30},
      {"a stop after the wall clock stepped 1 h back", -3570, -3595, 30, 5, 30},
  };
  RecordedParts recorded;
  for (const Case& c : cases) {
    exec("DELETE FROM pending_segments");
    settings::AgentSettings s;
    s.workspace_id = "ws-1";
    start_tracking(tracker_,
                   RunSources{[s] { return s; }, [] { return std::optional<std::string>("t"); }},
                   recorded.parts());
    {
      auto state = tracker_.state->lock();
      UsageBucket b;
      b.app_name = "Editor";
      const auto wall = Clock::now();
      const auto boot = BootClock::now();
      b.started_at = wall - std::chrono::seconds(c.wall_first);
      b.ended_at = wall - std::chrono::seconds(c.wall_last);
      b.started_boottime = boot - std::chrono::seconds(c.boot_first);
      b.ended_boottime = boot - std::chrono::seconds(c.boot_last);
      b.samples = 3;
      state->open_bucket = b;
    }
    stop_tracking(tracker_, recorded.parts());
    auto segments = table("pending_segments");
    ASSERT_EQ(segments.size(), c.duration ? 1u : 0u) << c.name;
    if (c.duration) {
      EXPECT_EQ(segments[0]["duration_seconds"], std::to_string(*c.duration)) << c.name;
    }
  }
}

TEST_F(Sampling, AFailedSegmentWriteIsReportedAndTheUsageRowStillWritten) {
  LogCapture log;
  exec(
      "CREATE TRIGGER refuse_segments BEFORE INSERT ON pending_segments BEGIN SELECT RAISE(ABORT, "
      "'disk quota reached'); END");
  SamplingTask t = task();
  tick(t, {10, "A", "a"});
  tick(t, {20, "B", "b"});
  EXPECT_EQ(tracker_.state->lock()->status.last_error, "buffer: disk quota reached");
  EXPECT_EQ(log.count("ERROR pelmitrax_desktop_agent_lib::tracker] buffer enqueue failed: disk "
                      "quota reached"),
            1u)
      << log.text();
  EXPECT_EQ(table("pending_app_usage").size(), 1u);
  EXPECT_EQ(tracker_.state->lock()->status.unsaved_count, 1u);

  // A failed usage row is only a warning and is held too; the segment row held since the
  // first failure goes in ahead of this tick's, and its error is taken back.
  exec("DROP TRIGGER refuse_segments");
  exec(
      "CREATE TRIGGER refuse_app_usage BEFORE INSERT ON pending_app_usage BEGIN SELECT "
      "RAISE(ABORT, 'disk quota reached'); END");
  tick(t, {30, "C", "c"});
  EXPECT_EQ(log.count("WARN  pelmitrax_desktop_agent_lib::tracker] app usage enqueue failed: disk "
                      "quota reached"),
            1u)
      << log.text();
  auto segments = table("pending_segments");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0]["app_name"], "A");
  EXPECT_EQ(segments[1]["app_name"], "B");
  auto state = tracker_.state->lock();
  EXPECT_EQ(state->status.last_error, nullopt);
  EXPECT_EQ(state->status.unsaved_count, 1u) << "B's usage row";
}

// A tmpfs of its own, so a test can fill it and free it again.
class SmallDisk {
 public:
  SmallDisk() {
    std::filesystem::create_directory(path());
    mounted_ = ::mount("tmpfs", path().c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::filesystem::path path() const { return dir_ / "disk"; }

  // Writes a file until the filesystem has no byte left.
  void fill() {
    int fd = ::open((path() / "filler").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(64 * 1024, 'x');
    for (std::size_t size = chunk.size(); size > 0; size /= 2)
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(path() / "filler"); }

 private:
  test::TempDir dir_;
  bool mounted_ = false;
};

std::vector<std::string> column(const std::vector<Row>& rows, const std::string& name) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.at(name).value_or("NULL"));
  return out;
}

std::vector<std::string> unix_times(std::initializer_list<int> seconds) {
  std::vector<std::string> out;
  for (int s : seconds) out.push_back(std::to_string(kT0Unix + s));
  return out;
}

TEST_F(Sampling, SegmentsRefusedByAFullDiskAreWrittenOnceAndInOrderWhenSpaceReturns) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  Tracker small = make_tracker(
      queue::LocalBuffer{queue::open_local_buffer(disk.path()), disk.path() / "screenshots"});
  SamplingTask t = task();
  t.state = small.state;
  t.buffer = small.buffer;
  auto rows_of = [&](const char* name) { return rows(small.buffer->lock()->connection, name); };

  LogCapture log;
  int at = 0;
  tick(t, {at += 10, "A", "x"});
  tick(t, {at += 10, "B", "x"});
  ASSERT_EQ(rows_of("pending_segments").size(), 1u);

  disk.fill();
  for (const char* app : {"A", "B", "A", "B"}) tick(t, {at += 10, app, "x"});
  EXPECT_EQ(rows_of("pending_segments").size(), 1u);
  {
    auto state = small.state->lock();
    EXPECT_EQ(state->status.last_error, "buffer: database or disk is full");
    EXPECT_EQ(state->status.unsaved_count, 8u) << "four segments and their usage rows";
    EXPECT_NE(tracker_status_json(state->status).find(R"("unsaved_count":8)"), std::string::npos);
  }
  EXPECT_EQ(log.count("buffer enqueue failed: database or disk is full"), 4u) << log.text();

  disk.free_space();
  tick(t, {at += 10, "A", "x"});
  tick(t, {at += 10, "B", "x"});
  for (const char* name : {"pending_segments", "pending_app_usage"}) {
    auto written = rows_of(name);
    EXPECT_EQ(column(written, "started_at"), unix_times({10, 20, 30, 40, 50, 60, 70})) << name;
    EXPECT_EQ(column(written, "app_name"),
              (std::vector<std::string>{"A", "B", "A", "B", "A", "B", "A"}))
        << name;
    auto created = column(written, "created_at");
    EXPECT_TRUE(std::is_sorted(created.begin(), created.end())) << name;
  }
  auto state = small.state->lock();
  EXPECT_EQ(state->status.last_error, nullopt);
  EXPECT_EQ(state->status.unsaved_count, 0u);
  EXPECT_EQ(log.count("wrote 8 queue rows held since a failed write, 0 still held"), 1u)
      << log.text();
}

TEST_F(Sampling, RowsRefusedWhileAnotherProgramLocksTheDatabaseAreWrittenAfterwards) {
  // Another program's lock is waited for up to the busy timeout; a short one keeps the
  // refused ticks quick.
  sqlite3_busy_timeout(tracker_.buffer->lock()->connection.handle(), 20);
  queue::Connection other = queue::Connection::open(dir_.path() / "agent.db", 0);
  LogCapture log;
  struct Case {
    const char* name;
    std::optional<std::string> set_meanwhile;  // by another stage, while the lock is held
    std::optional<std::string> last_error_after;
  } cases[] = {
      {"the write failure's own error", nullopt, nullopt},
      {"another stage's later error", "sync: drain failed", "sync: drain failed"},
  };
  int at = 0;
  for (const Case& c : cases) {
    exec("DELETE FROM pending_segments; DELETE FROM pending_app_usage;");
    tracker_.state->lock()->open_bucket.reset();
    SamplingTask t = task();
    int first = at += 10;
    tick(t, {first, "A", "a"});
    other.exec("BEGIN EXCLUSIVE");
    tick(t, {at += 10, "B", "b"});
    tick(t, {at += 10, "A", "a"});
    tick(t, {at += 10, "B", "b"});
    {
      auto state = tracker_.state->lock();
      EXPECT_EQ(state->status.last_error, "buffer: database is locked") << c.name;
      EXPECT_EQ(state->status.unsaved_count, 6u) << c.name;
      if (c.set_meanwhile) state->status.last_error = c.set_meanwhile;
    }
    // Once the segment row has waited out the lock, its usage row does not wait again.
    EXPECT_EQ(log.count("app usage enqueue failed"), 0u) << log.text();
    other.exec("COMMIT");
    tick(t, {at += 10, "B", "b"});  // same window: nothing closes, yet the held rows go in
    EXPECT_EQ(column(table("pending_segments"), "started_at"),
              unix_times({first, first + 10, first + 20}))
        << c.name;
    EXPECT_EQ(table("pending_app_usage").size(), 3u) << c.name;
    auto state = tracker_.state->lock();
    EXPECT_EQ(state->status.unsaved_count, 0u) << c.name;
    EXPECT_EQ(state->status.last_error, c.last_error_after) << c.name;
  }
}

TEST_F(Sampling, BeyondTheLimitTheOldestHeldRowIsDroppedAndNamedInTheLog) {
  LogCapture log;
  allow({false, false, false, false});  // segment rows only
  tracker_.state->lock()->unsaved.limit = 3;
  exec(
      "CREATE TRIGGER refuse_segments BEFORE INSERT ON pending_segments BEGIN SELECT RAISE(ABORT, "
      "'disk quota reached'); END");
  SamplingTask t = task();
  const char* apps[] = {"A", "B", "C", "D", "E", "F"};
  int at = 0;
  for (const char* app : apps) tick(t, {at += 10, app, nullopt});
  EXPECT_EQ(tracker_.state->lock()->status.unsaved_count, 3u);
  EXPECT_EQ(log.count("more than 3 unsaved segment rows: dropped the oldest, A from " +
                      std::to_string(kT0Unix + 10) + " for 10s"),
            1u)
      << log.text();
  EXPECT_EQ(log.count("dropped the oldest, B from"), 1u);
  EXPECT_EQ(log.count("dropped the oldest"), 2u);

  exec("DROP TRIGGER refuse_segments");
  tick(t, {at += 10, "F", nullopt});
  EXPECT_EQ(column(table("pending_segments"), "app_name"),
            (std::vector<std::string>{"C", "D", "E"}));
  EXPECT_EQ(tracker_.state->lock()->status.unsaved_count, 0u);
}

TEST_F(Sampling, ATickThatWaitedThroughAStopChangesNothing) {
  SamplingTask t = task();
  tick(t, {10, "A", "a"});
  probe_.push({20, "B", "b"});
  TickOutcome outcome = TickOutcome::Continue;
  std::thread tick_thread;
  {
    auto held = tracker_.state->lock();  // the stop holds TrackerState meanwhile
    tick_thread = std::thread([&] { outcome = sampling_tick(t, receiver_, probe_, listener_); });
    ASSERT_TRUE(test::wait_until([&] { return probe_.calls() == 2; }));
    held->open_bucket.reset();  // what stop_tracking does with the bucket
    stop_->send(true);
  }
  tick_thread.join();
  EXPECT_EQ(outcome, TickOutcome::Stopped);
  auto state = tracker_.state->lock();
  EXPECT_FALSE(state->open_bucket);
  EXPECT_EQ(state->status.current_app, "A");
}

TEST_F(Sampling, TheLoopTicksUntilTheStopSignalReadsTrue) {
  LogCapture log;
  std::deque<rt::Woke> script = {rt::Woke::Tick, rt::Woke::Stop, rt::Woke::Tick, rt::Woke::Tick,
                                 rt::Woke::Stop};
  auto waiter = [&](rt::StopReceiver&) {
    rt::Woke w = script.front();
    script.pop_front();
    // A stop wake-up sees the value sent last: false first, then true.
    if (w == rt::Woke::Stop) stop_->send(script.empty());
    return w;
  };
  for (int at : {10, 20, 30}) probe_.push({at, "A", "a"});
  sampling_loop(task(), receiver_, probe_, listener_, waiter);
  EXPECT_EQ(probe_.calls(), 3);
  EXPECT_TRUE(script.empty());
  EXPECT_EQ(log.count("DEBUG pelmitrax_desktop_agent_lib::tracker] capture loop exited"), 1u);
  EXPECT_EQ(tracker_.state->lock()->open_bucket->samples, 3u);
}

TEST_F(Sampling, TheRealIntervalWaiterSkipsItsFirstTickAndHonoursStop) {
  rt::TickWaiter wait = rt::interval_waiter(rt::period_from_seconds(3600));
  stop_->send(true);
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(wait(receiver_), rt::Woke::Stop) << "the first tick was consumed at creation";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace agent::tracker::testing
