#include "tracker/usage_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <ostream>
#include <thread>

#include "core/runtime.h"
#include "tracker/queue_writers.h"
#include "tracker/sampling_loop.h"
#include "tracker/tracking_run.h"

namespace agent::tracker {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

const time_text::TimePoint kT0 = time_text::from_unix_seconds(1772352000);
const time_text::BootClock::time_point kBoot0{std::chrono::hours(100)};
constexpr std::chrono::seconds kPeriod = 10s;

// A sample at kT0 + at_seconds on the wall clock and kBoot0 + boot_seconds on the boot clock
// (at_seconds unless given).
x11::ActiveWindowSample sample(int at_seconds, std::optional<std::string> app,
                               std::optional<std::string> title, bool idle = false,
                               std::optional<int> boot_seconds = nullopt) {
  x11::ActiveWindowSample s;
  s.captured_at = kT0 + std::chrono::seconds(at_seconds);
  s.captured_boottime = kBoot0 + std::chrono::seconds(boot_seconds.value_or(at_seconds));
  s.app_name = std::move(app);
  s.window_title = std::move(title);
  s.is_idle = idle;
  return s;
}

TEST(AddSample, AWindowChangeClosesTheBucketAtTheNewSamplesTime) {
  std::optional<UsageBucket> slot;
  EXPECT_FALSE(add_sample(slot, sample(10, "A", "a"), 3, 4, true, kPeriod));
  EXPECT_FALSE(add_sample(slot, sample(20, "A", "a"), 1, 0, false, kPeriod));
  std::optional<ClosedSegment> s = add_sample(slot, sample(30, "B", "b"), 7, 8, true, kPeriod);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->app_name, "A");
  EXPECT_EQ(s->window_title, "a");
  EXPECT_EQ(s->started_at, kT0 + 10s);
  EXPECT_EQ(s->ended_at, kT0 + 30s);
  EXPECT_EQ(s->duration_seconds, 20);
  EXPECT_EQ(s->samples, 2u);
  EXPECT_EQ(s->active_samples, 1u);
  EXPECT_EQ(s->keystroke_count, 4u);
  EXPECT_EQ(s->mouse_event_count, 4u);
  // The changing tick's counts and activity open the next bucket.
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->app_name, "B");
  EXPECT_EQ(slot->started_at, kT0 + 30s);
  EXPECT_EQ(slot->ended_at, kT0 + 30s);
  EXPECT_EQ(slot->samples, 1u);
  EXPECT_EQ(slot->active_samples, 1u);
  EXPECT_EQ(slot->keystroke_count, 7u);
  EXPECT_EQ(slot->mouse_event_count, 8u);
}

TEST(AddSample, WhatClosesABucketAndWhatExtendsIt) {
  struct Case {
    const char* name;
    std::vector<x11::ActiveWindowSample> samples;
    std::vector<int> closed_durations;  // segments that came out, in order
    bool open_at_end;
  } cases[] = {
      {"two ticks 2 s apart then idle: a 4 s bucket leaves no trace",
       {sample(0, "A", "a"), sample(2, "A", "a"), sample(4, "A", "a", true)},
       {},
       false},
      {"a title change within one application",
       {sample(0, "A", "a"), sample(10, "A", "b")},
       {10},
       true},
      {"idle closes; the next sample opens a fresh bucket even when unchanged",
       {sample(0, "A", "a"), sample(10, "A", "a", true), sample(20, "A", "a"),
        sample(30, "B", "b")},
       {10, 10},
       true},
      {"absent equals absent",
       {sample(0, nullopt, nullopt), sample(10, nullopt, nullopt)},
       {},
       true},
      {"absent differs from empty", {sample(0, "A", nullopt), sample(10, "A", "")}, {10}, true},
      {"an idle sample with nothing open opens nothing", {sample(0, "A", "a", true)}, {}, false},
  };
  for (const Case& c : cases) {
    std::optional<UsageBucket> slot;
    std::vector<int> durations;
    for (const auto& s : c.samples)
      if (auto closed = add_sample(slot, s, 0, 0, true, kPeriod))
        durations.push_back(int(closed->duration_seconds));
    EXPECT_EQ(durations, c.closed_durations) << c.name;
    EXPECT_EQ(slot.has_value(), c.open_at_end) << c.name;
  }
}

// A segment as offsets from kT0: where it starts and ends on the wall clock.
struct Span {
  int start, end;
  bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "[" << s.start << ", " << s.end << "]";
}

TEST(AddSample, NoSegmentBillsAClockJumpOrAStretchWithoutSamples) {
  // Samples as {wall, boot} seconds from kT0 and kBoot0.
  struct At {
    int wall, boot;
    std::optional<std::string> app = "A";
    bool idle = false;
  };
  struct Case {
    const char* name;
    std::chrono::seconds period;
    std::vector<At> samples;
    std::vector<Span> closed;
    std::optional<int> open_from;  // wall start of the bucket left open
  } cases[] = {
      {"the wall clock steps 2 h forward: both halves keep their worked time",
       10s,
       {{0, 0}, {10, 10}, {7210, 20}, {7220, 30}, {7230, 40, "B"}},
       {{0, 20}, {7210, 7230}},
       7230},
      {"the wall clock steps 1 h back: neither half is lost",
       10s,
       {{0, 0}, {10, 10}, {20, 20}, {-3570, 30}, {-3560, 40}, {-3550, 50, "B"}},
       {{0, 30}, {-3570, -3550}},
       -3550},
      {"a jump that comes with another window ends the first at the jump",
       10s,
       {{0, 0}, {10, 10}, {7220, 20, "B"}},
       {{0, 20}},
       7220},
      {"a jump that comes with an idle sample opens nothing",
       10s,
       {{0, 0}, {10, 10}, {7220, 20, "A", true}},
       {{0, 20}},
       nullopt},
      {"stopped 240 s under a 300 s threshold: the gap ends the segment at its last sample",
       10s,
       {{0, 0}, {10, 10}, {20, 20}, {260, 260}, {270, 270}, {280, 280, "B"}},
       {{0, 20}, {260, 280}},
       280},
      {"a suspend the wall clock counted but the X idle time did not",
       10s,
       {{0, 0}, {10, 10}, {20, 20}, {30000, 30000}},
       {{0, 20}},
       30000},
      {"an idle sample after a gap bills none of it",
       10s,
       {{0, 0}, {10, 10}, {20, 20}, {183, 183, "A", true}},
       {{0, 20}},
       nullopt},
      {"a tick three periods late is no gap",
       10s,
       {{0, 0}, {10, 10}, {40, 40}, {50, 50, "B"}},
       {{0, 50}},
       50},
      {"with a 2 s period a gap starts past 10 s",
       2s,
       {{0, 0}, {2, 2}, {4, 4}, {6, 6}, {16, 16}, {27, 27}, {29, 29, "B"}},
       {{0, 16}},
       29},
      {"the wall clock slewed within the tolerance is no jump",
       10s,
       {{0, 0}, {11, 10}, {22, 20}, {32, 30}, {42, 40, "B"}},
       {{0, 42}},
       42},
      {"a step of 3 s is a jump",
       10s,
       {{0, 0}, {10, 10}, {23, 20}, {33, 30}, {43, 40, "B"}},
       {{0, 20}, {23, 43}},
       43},
  };
  for (const Case& c : cases) {
    std::optional<UsageBucket> slot;
    std::vector<Span> closed;
    for (const At& at : c.samples) {
      auto s =
          add_sample(slot, sample(at.wall, at.app, "t", at.idle, at.boot), 0, 0, true, c.period);
      if (!s) continue;
      closed.push_back({int((s->started_at - kT0) / 1s), int((s->ended_at - kT0) / 1s)});
      EXPECT_EQ(s->duration_seconds, closed.back().end - closed.back().start) << c.name;
    }
    EXPECT_EQ(closed, c.closed) << c.name;
    ASSERT_EQ(slot.has_value(), c.open_from.has_value()) << c.name;
    if (slot) {
      EXPECT_EQ(slot->started_at, kT0 + std::chrono::seconds(*c.open_from)) << c.name;
    }
  }
}

TEST(AddSample, ASegmentClosedAtAGapKeepsOnlyItsOwnSamplesAndCounts) {
  std::optional<UsageBucket> slot;
  add_sample(slot, sample(0, "A", "a"), 4, 1, true, kPeriod);
  add_sample(slot, sample(10, "A", "a"), 3, 0, true, kPeriod);
  // The events that piled up while the agent was stopped come with the sample after the gap.
  std::optional<ClosedSegment> s = add_sample(slot, sample(250, "A", "a"), 90, 40, true, kPeriod);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ended_at, kT0 + 10s);
  EXPECT_EQ(s->duration_seconds, 10);
  EXPECT_EQ(s->samples, 2u);
  EXPECT_EQ(s->active_samples, 2u);
  EXPECT_EQ(s->keystroke_count, 7u);
  EXPECT_EQ(s->mouse_event_count, 1u);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->samples, 1u);
  EXPECT_EQ(slot->keystroke_count, 90u);
  EXPECT_EQ(slot->started_boottime, kBoot0 + 250s);
}

TEST(CloseBucketNow, AStopEndsAtItsReadingUnlessTheClockJumpedOrNoSampleCame) {
  struct Case {
    const char* name;
    int wall, boot;  // the stop's reading, from kT0 and kBoot0
    std::optional<int> duration;
  } cases[] = {
      {"a stop between two ticks", 15, 15, 15},
      {"after the wall clock stepped 2 h forward", 7215, 15, 15},
      {"after the wall clock stepped 1 h back", -3585, 15, 15},
      {"after a suspend: only the time up to the last sample", 30000, 30000, 10},
      {"a bucket that then lasted under 5 s", 3, 3, nullopt},
  };
  for (const Case& c : cases) {
    std::optional<UsageBucket> slot;
    add_sample(slot, sample(0, "A", "a"), 0, 0, true, kPeriod);
    if (c.wall >= 10) add_sample(slot, sample(10, "A", "a"), 0, 0, true, kPeriod);
    std::optional<ClosedSegment> s = close_bucket_now(
        slot, {kT0 + std::chrono::seconds(c.wall), kBoot0 + std::chrono::seconds(c.boot)});
    EXPECT_FALSE(slot) << c.name;
    ASSERT_EQ(s.has_value(), c.duration.has_value()) << c.name;
    if (s) {
      EXPECT_EQ(s->duration_seconds, *c.duration) << c.name;
    }
  }

  // Without a reading, the clocks are read now.
  std::optional<UsageBucket> slot;
  x11::ActiveWindowSample six_seconds_ago;
  six_seconds_ago.captured_at = time_text::Clock::now() - 6s;
  six_seconds_ago.captured_boottime = time_text::BootClock::now() - 6s;
  add_sample(slot, six_seconds_ago, 0, 0, true, kPeriod);
  std::optional<ClosedSegment> s = close_bucket_now(slot);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->duration_seconds, 6);
  std::optional<UsageBucket> empty;
  EXPECT_FALSE(close_bucket_now(empty));
}

TEST(MaxSampleGap, IsThreePeriodsAndNeverUnderTenSeconds) {
  EXPECT_EQ(max_sample_gap(2s), 10s);
  EXPECT_EQ(max_sample_gap(3s), 10s);
  EXPECT_EQ(max_sample_gap(4s), 12s);
  EXPECT_EQ(max_sample_gap(10s), 30s);
  // A period from a settings file far past the timers' limit does not overflow.
  EXPECT_EQ(max_sample_gap(std::chrono::seconds(std::numeric_limits<std::int64_t>::max() / 2)),
            3 * std::chrono::seconds(rt::kMaxTimerPeriodSeconds));
}

TEST(AddSample, CountsSaturateAndTheFirstDomainStays) {
  std::optional<UsageBucket> slot;
  add_sample(slot, sample(0, "A", "a"), 0, 0, true, kPeriod);
  slot->samples = std::numeric_limits<std::uint32_t>::max();
  slot->active_samples = std::numeric_limits<std::uint32_t>::max();
  slot->keystroke_count = std::numeric_limits<std::uint64_t>::max() - 1;
  x11::ActiveWindowSample with_domain = sample(10, "A", "a");
  with_domain.domain = "example.org";
  add_sample(slot, with_domain, 5, 2, true, kPeriod);
  x11::ActiveWindowSample other_domain = sample(20, "A", "a");
  other_domain.domain = "other.org";
  add_sample(slot, other_domain, 0, 0, true, kPeriod);
  EXPECT_EQ(slot->samples, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(slot->active_samples, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(slot->keystroke_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(slot->mouse_event_count, 2u);
  EXPECT_EQ(slot->domain, "example.org");
}

TEST(CloseBucket, KeepsOnlyBucketsOfFiveWholeSecondsEndingAtTheClosingTime) {
  struct Case {
    std::chrono::milliseconds lasted;
    std::optional<std::int64_t> duration;
  } cases[] = {{4999ms, nullopt}, {5000ms, 5}, {5999ms, 5}, {61500ms, 61}, {-7000ms, nullopt}};
  for (const Case& c : cases) {
    std::optional<UsageBucket> slot = UsageBucket{};
    slot->started_at = kT0;
    slot->ended_at = kT0 + 1s;
    std::optional<ClosedSegment> s = close_bucket(slot, kT0 + c.lasted);
    EXPECT_FALSE(slot) << "the slot is always emptied";
    ASSERT_EQ(s.has_value(), c.duration.has_value()) << c.lasted.count();
    if (s) {
      EXPECT_EQ(s->duration_seconds, *c.duration);
      EXPECT_EQ(s->ended_at, kT0 + c.lasted);
    }
  }
  std::optional<UsageBucket> empty;
  EXPECT_FALSE(close_bucket(empty, kT0));
}

TEST(ActivityLevel, RoundsHalvesAwayFromZero) {
  struct Case {
    std::uint32_t samples, active;
    std::int64_t level;
  } cases[] = {{3, 1, 33}, {3, 2, 67},  {8, 1, 13},  {3, 3, 100}, {5, 0, 0},
               {0, 0, 0},  {200, 1, 1}, {400, 1, 0}, {2, 1, 50}};
  for (const Case& c : cases)
    EXPECT_EQ(activity_level(c.samples, c.active), c.level) << c.active << "/" << c.samples;
}

TEST(SegmentLabel, JoinsApplicationAndTitleOrFallsBack) {
  struct Case {
    std::optional<std::string> app, title;
    std::string label;
  } cases[] = {
      {"Firefox", "Docs", "Firefox \xE2\x80\x94 Docs"},
      {"Firefox", "", "Firefox"},
      {"Firefox", nullopt, "Firefox"},
      {nullopt, "Docs", "Docs"},
      {nullopt, "", ""},
      {nullopt, nullopt, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(segment_label(c.app, c.title), c.label);
}

TEST(UsagePrivacy, MatchesExcludedAppsCaseInsensitively) {
  struct Case {
    std::string name;
    bool excluded;
  } cases[] = {{"KeePassXC", true},
               {"1Password 8", true},
               {"org.Bitwarden", true},
               {"Trousseau", true},
               {"\xE2\x84\xAA"
                "eePass",
                true},  // KELVIN SIGN K
               {"Firefox", false},
               {"Keepa ss", false},
               {"password", false}};
  for (const Case& c : cases) EXPECT_EQ(is_privacy_excluded(c.name), c.excluded) << c.name;
}

TEST(AppUsageRow, FollowsTheSwitchesAndThePrivacyRules) {
  ClosedSegment seg;
  seg.app_name = "  Firefox ";
  seg.window_title = "Docs";
  seg.domain = "example.org";
  seg.samples = 3;
  seg.active_samples = 2;
  struct Case {
    std::optional<std::string> app;
    AppUsageSwitches switches;
    std::optional<std::string> row_app, title, domain;
  } cases[] = {
      {"  Firefox ", {true, false, false, false}, "Firefox", nullopt, nullopt},
      {"  Firefox ", {true, true, true, false}, "Firefox", "Docs", "example.org"},
      {"  Firefox ", {true, false, true, false}, "Firefox", "Docs", nullopt},
      {"KeePassXC", {true, true, true, true}, "KeePassXC", nullopt, nullopt},
      {" \t ", {true, true, true, true}, nullopt, nullopt, nullopt},
      {nullopt, {true, true, true, true}, nullopt, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    seg.app_name = c.app;
    std::optional<AppUsageRow> row = app_usage_row(seg, c.switches);
    ASSERT_EQ(row.has_value(), c.row_app.has_value()) << c.app.value_or("(absent)");
    if (!row) continue;
    EXPECT_EQ(row->app_name, *c.row_app);
    EXPECT_EQ(row->window_title, c.title);
    EXPECT_EQ(row->domain, c.domain);
    EXPECT_EQ(row->activity_level, 67);
  }
}

TEST(RunRules, PeriodsHaveFloorsAndDrainsDecideTheSyncState) {
  EXPECT_EQ(sampling_period_seconds(0), 2u);
  EXPECT_EQ(sampling_period_seconds(1), 2u);
  EXPECT_EQ(sampling_period_seconds(2), 2u);
  EXPECT_EQ(sampling_period_seconds(10), 10u);
  EXPECT_EQ(upload_period_seconds(0), 10u);
  EXPECT_EQ(upload_period_seconds(9), 10u);
  EXPECT_EQ(upload_period_seconds(30), 30u);

  struct Case {
    DrainCounts counts;
    SyncState state;
  } cases[] = {{{5, 1, 0}, SyncState::Offline},
               {{5, 0, 0}, SyncState::Synced},
               {{0, 0, 0}, SyncState::Synced},
               {{5, 0, 3}, SyncState::Pending},
               {{0, 2, 3}, SyncState::Offline}};
  for (const Case& c : cases)
    EXPECT_EQ(sync_state_text(sync_state_after_drain(c.counts)), sync_state_text(c.state));
}

}  // namespace
}  // namespace agent::tracker

namespace agent::tracker {
namespace {

TEST(TaskHandle, LettingGoOfARunningTaskDetachesItAndJoinWaits) {
  std::atomic<bool> release{false}, ended{false};
  {
    TaskHandle handle(std::thread([&] {
      while (!release) std::this_thread::yield();
      ended = true;
    }));
  }  // a std::thread here would end the process
  release = true;
  while (!ended) std::this_thread::yield();

  std::atomic<int> steps{0};
  TaskHandle joined(std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    steps = 1;
  }));
  joined.join();
  EXPECT_EQ(steps, 1);
  joined.join();  // a second join is harmless
}

}  // namespace
}  // namespace agent::tracker
