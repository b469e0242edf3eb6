// The writers of pending_segments and pending_app_usage rows, and the privacy rules of usage
// rows. Called with TrackerState and LocalBuffer held (in that order).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "queue/sqlite.h"
#include "tracker/tracker_state.h"
#include "tracker/usage_bucket.h"

namespace agent::tracker {

// Applications whose usage rows never carry a window title or a domain (substring match on
// the trimmed, lower-cased name).
inline constexpr std::array<std::string_view, 4> PRIVACY_EXCLUDED_APPS = {"1password", "bitwarden",
                                                                          "keepass", "trousseau"};

// Inserts one pending_segments row; returns its id. Throws the database's own error.
std::string enqueue_segment(queue::Connection& connection, const std::string& workspace_id,
                            const Assignment& assignment, const ClosedSegment& segment);

// What a usage row carries besides the run's values. Nothing when the segment has no
// application name, or only white space.
struct AppUsageRow {
  std::string app_name;  // trimmed, case kept
  std::optional<std::string> window_title;
  std::optional<std::string> domain;
  std::int64_t activity_level = 0;
};
std::optional<AppUsageRow> app_usage_row(const ClosedSegment& segment,
                                         const AppUsageSwitches& switches);

// Inserts one pending_app_usage row. Throws the database's own error.
void enqueue_app_usage(queue::Connection& connection, const std::string& workspace_id,
                       const Assignment& assignment, const ClosedSegment& segment,
                       const AppUsageRow& row);

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// True when the name, lower-cased by the Unicode rules, contains an excluded application.
bool is_privacy_excluded(std::string_view app_name);

}  // namespace agent::tracker
