#include "tracker/usage_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/runtime.h"

namespace agent::tracker {
namespace {

template <typename T>
T saturating_add(T a, T b) {
  T sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

UsageBucket open_bucket(const x11::ActiveWindowSample& sample, std::uint64_t keystrokes,
                        std::uint64_t mouse_events, bool active, std::chrono::seconds period) {
  UsageBucket b;
  b.app_name = sample.app_name;
  b.window_title = sample.window_title;
  b.domain = sample.domain;
  b.keystroke_count = keystrokes;
  b.mouse_event_count = mouse_events;
  b.started_at = b.ended_at = sample.captured_at;
  b.started_boottime = b.ended_boottime = sample.captured_boottime;
  b.period = period;
  b.samples = 1;
  b.active_samples = active ? 1 : 0;
  return b;
}

}  // namespace

std::chrono::nanoseconds max_sample_gap(std::chrono::seconds period) {
  // Periods come from the settings file; beyond the timers' own limit they mean nothing more.
  const std::chrono::seconds held{
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(period.count(), 0)),
                              rt::kMaxTimerPeriodSeconds)};
  return std::max<std::chrono::nanoseconds>(3 * held, std::chrono::seconds(10));
}

BucketEnd bucket_end(const UsageBucket& b, const ClockReading& reading) {
  BucketEnd end;
  end.at = reading.wall;
  end.since_last_sample = reading.boot - b.ended_boottime;
  const std::chrono::nanoseconds elapsed = reading.boot - b.started_boottime;
  end.wall_offset = (reading.wall - b.started_at) - elapsed;
  if (end.since_last_sample > max_sample_gap(b.period)) {
    end.kind = ClockBreak::Gap;
    end.at = b.ended_at;
    return end;
  }
  const std::chrono::nanoseconds tolerance = std::chrono::seconds(2) + elapsed / 1000;
  if (end.wall_offset > tolerance || end.wall_offset < -tolerance) {
    end.kind = ClockBreak::Jump;
    // The distance from the last sample as the boot clock saw it, on the wall clock the
    // bucket's own samples were read by: no worked time lost, no jump billed.
    end.at = b.ended_at + end.since_last_sample;
  }
  return end;
}

std::optional<ClosedSegment> close_bucket(std::optional<UsageBucket>& slot,
                                          time_text::TimePoint at) {
  std::optional<UsageBucket> bucket = std::move(slot);
  slot.reset();
  if (!bucket) return std::nullopt;
  // duration_cast truncates toward zero. Callers close at a time of the bucket's own clock
  // (bucket_end), so a stepped wall clock cannot make this negative or long.
  std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(at - bucket->started_at).count();
  if (seconds < kMinSegmentSeconds) return std::nullopt;
  ClosedSegment s;
  s.app_name = std::move(bucket->app_name);
  s.window_title = std::move(bucket->window_title);
  s.domain = std::move(bucket->domain);
  s.keystroke_count = bucket->keystroke_count;
  s.mouse_event_count = bucket->mouse_event_count;
  s.samples = bucket->samples;
  s.active_samples = bucket->active_samples;
  s.started_at = bucket->started_at;
  s.ended_at = at;
  s.duration_seconds = seconds;
  return s;
}

std::optional<ClosedSegment> close_bucket_now(std::optional<UsageBucket>& slot,
                                              const ClockReading& reading) {
  if (!slot) return std::nullopt;
  return close_bucket(slot, bucket_end(*slot, reading).at);
}

std::optional<ClosedSegment> add_sample(std::optional<UsageBucket>& slot,
                                        const x11::ActiveWindowSample& sample,
                                        std::uint64_t keystrokes, std::uint64_t mouse_events,
                                        bool active, std::chrono::seconds period) {
  const time_text::TimePoint t = sample.captured_at;
  if (slot) {
    const BucketEnd end = bucket_end(*slot, {t, sample.captured_boottime});
    if (end.kind != ClockBreak::None) {
      std::optional<ClosedSegment> closed = close_bucket(slot, end.at);
      if (!sample.is_idle) slot = open_bucket(sample, keystrokes, mouse_events, active, period);
      return closed;
    }
  }
  if (sample.is_idle) return close_bucket(slot, t);
  if (!slot) {
    slot = open_bucket(sample, keystrokes, mouse_events, active, period);
    return std::nullopt;
  }
  if (slot->app_name == sample.app_name && slot->window_title == sample.window_title) {
    UsageBucket& b = *slot;
    b.ended_at = t;
    b.ended_boottime = sample.captured_boottime;
    b.samples = saturating_add<std::uint32_t>(b.samples, 1);
    if (active) b.active_samples = saturating_add<std::uint32_t>(b.active_samples, 1);
    b.keystroke_count = saturating_add(b.keystroke_count, keystrokes);
    b.mouse_event_count = saturating_add(b.mouse_event_count, mouse_events);
    if (!b.domain) b.domain = sample.domain;
    return std::nullopt;
  }
  std::optional<ClosedSegment> closed = close_bucket(slot, t);
  slot = open_bucket(sample, keystrokes, mouse_events, active, period);
  return closed;
}

std::int64_t activity_level(std::uint32_t samples, std::uint32_t active_samples) {
  if (samples == 0) return 0;
  // std::round takes halves away from zero.
  double hundredths = std::round(double(active_samples) / double(samples) * 100.0 * 100.0);
  return static_cast<std::int64_t>(std::round(hundredths / 100.0));
}

std::string segment_label(const std::optional<std::string>& app_name,
                          const std::optional<std::string>& window_title) {
  if (app_name && window_title && !window_title->empty())
    return *app_name + " \xE2\x80\x94 " + *window_title;
  if (app_name) return *app_name;
  if (window_title) return *window_title;
  return "Unknown";
}

}  // namespace agent::tracker
