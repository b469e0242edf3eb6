// What closed segments put into pending_segments and pending_app_usage (the statements are
// queue/'s), the unsaved rows held while the database refuses them, and the privacy rules of
// usage rows. Called with TrackerState and LocalBuffer held (in that order).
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

// The usage row of a segment. Nothing when the segment has no application name, or only
// white space.
std::optional<AppUsageRow> app_usage_row(const ClosedSegment& segment,
                                         const AppUsageSwitches& switches);

// Inserts one pending_app_usage row. Throws the database's own error.
void enqueue_app_usage(queue::Connection& connection, const std::string& workspace_id,
                       const Assignment& assignment, const ClosedSegment& segment,
                       const AppUsageRow& row);

// Queues the rows of a closed segment (and its usage row, when given) behind the unsaved
// ones in TrackerState and writes what the database takes; see write_unsaved_rows.
void write_segment_rows(TrackerState& state, queue::Connection& connection,
                        const std::string& workspace_id, const Assignment& assignment,
                        const ClosedSegment& segment, const std::optional<AppUsageRow>& usage);

// Writes the unsaved rows of both tables, oldest first. A row the database refuses stays,
// with the ones behind it, for the next attempt: a failed segment row is logged and shown in
// last_error as "buffer: {}", which the next segment row that gets through clears again (if
// no other error has replaced it); a failed usage row is only logged. Keeps the status's
// unsaved_count. Never throws.
void write_unsaved_rows(TrackerState& state, queue::Connection& connection);

// True when the name, lower-cased by the Unicode rules, contains an excluded application.
bool is_privacy_excluded(std::string_view app_name);

}  // namespace agent::tracker
