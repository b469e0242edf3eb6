#include "tracker/queue_writers.h"

#include <algorithm>
#include <deque>

#include "core/log.h"
#include "core/utf8.h"
#include "queue/app_usage_rows.h"
#include "queue/local_buffer.h"
#include "queue/segment_rows.h"

namespace agent::tracker {
namespace {

constexpr auto kTarget = log::kTrackerTarget;

// Appends a row; beyond the limit the oldest row goes, with a line naming it.
template <class Row>
void keep(std::deque<Row>& rows, Row row, std::size_t limit, const char* table) {
  rows.push_back(std::move(row));
  while (rows.size() > limit && !rows.empty()) {
    const ClosedSegment& s = rows.front().segment;
    log::error(kTarget, "more than {} unsaved {} rows: dropped the oldest, {} from {} for {}s",
               limit, table, segment_label(s.app_name, s.window_title),
               time_text::unix_seconds(s.started_at), s.duration_seconds);
    rows.pop_front();
  }
}

// Runs one insert; when it fails because agent.db was removed, replaced or emptied under the
// connection, and no restore was tried yet in this pass, restores the file and tries again.
template <class Insert>
void insert_restoring(queue::Connection& connection, bool& restore_tried, Insert insert) {
  try {
    insert();
  } catch (const std::exception& e) {
    if (restore_tried || !queue::is_lost_file_failure(e)) throw;
    restore_tried = true;
    if (!queue::restore_database_file(connection, true)) throw;
    insert();
  }
}

// One pass over both tables. The last `fresh_*` rows of each were queued by this call's
// caller, so the rows ahead of them were held from an earlier failure.
void write_pass(TrackerState& state, queue::Connection& connection, std::size_t fresh_segments,
                std::size_t fresh_usage) {
  UnsavedRows& unsaved = state.unsaved;
  auto held = [](std::size_t size, std::size_t fresh) { return size > fresh ? size - fresh : 0; };
  const std::size_t held_segments = held(unsaved.segments.size(), fresh_segments);
  const std::size_t held_usage = held(unsaved.usage.size(), fresh_usage);

  std::size_t segments_written = 0;
  std::optional<std::string> segment_failure;
  bool locked_by_another = false;
  // One stat: a file removed or replaced since the last pass is opened again before the rows
  // go in, instead of each row failing against the old one. While the path cannot serve, every
  // row stays held.
  bool restore_tried = false;
  bool unusable = false;
  try {
    restore_tried = queue::restore_database_file(connection);
  } catch (const std::exception& e) {
    segment_failure = e.what();
    log::error(kTarget, "buffer enqueue failed: {}", e.what());
    unusable = true;
  }
  while (!unusable && !unsaved.segments.empty()) {
    const UnsavedSegment& s = unsaved.segments.front();
    try {
      insert_restoring(connection, restore_tried, [&] {
        enqueue_segment(connection, s.workspace_id, s.assignment, s.segment);
      });
    } catch (const std::exception& e) {
      segment_failure = e.what();
      log::error(kTarget, "buffer enqueue failed: {}", e.what());
      int code = sqlite3_errcode(connection.handle()) & 0xff;
      locked_by_another = code == SQLITE_BUSY || code == SQLITE_LOCKED;
      break;
    }
    log::debug(kTarget, "segment closed: {} for {}s",
               segment_label(s.segment.app_name, s.segment.window_title),
               s.segment.duration_seconds);
    unsaved.segments.pop_front();
    ++segments_written;
  }

  // A database another program holds would only keep the usage row waiting out the busy
  // timeout as well, with TrackerState held; it is tried again with the segment rows.
  std::size_t usage_written = 0;
  while (!unusable && !locked_by_another && !unsaved.usage.empty()) {
    const UnsavedUsageRow& u = unsaved.usage.front();
    try {
      insert_restoring(connection, restore_tried, [&] {
        enqueue_app_usage(connection, u.workspace_id, u.assignment, u.segment, u.row);
      });
    } catch (const std::exception& e) {
      log::warn(kTarget, "app usage enqueue failed: {}", e.what());
      break;
    }
    unsaved.usage.pop_front();
    ++usage_written;
  }

  if (segment_failure) {
    state.status.last_error = "buffer: " + *segment_failure;
    unsaved.shown_error = state.status.last_error;
  } else if (segments_written > 0 && unsaved.shown_error) {
    // Only the text this writer set is taken back; another stage's error stays.
    if (state.status.last_error == unsaved.shown_error) state.status.last_error.reset();
    unsaved.shown_error.reset();
  }

  std::size_t recovered =
      std::min(segments_written, held_segments) + std::min(usage_written, held_usage);
  if (recovered > 0)
    log::info(kTarget, "wrote {} queue rows held since a failed write, {} still held", recovered,
              unsaved.size());
  state.status.unsaved_count = static_cast<std::uint32_t>(unsaved.size());
}

}  // namespace

bool is_privacy_excluded(std::string_view app_name) {
  const std::string folded = utf8::lower(app_name);
  for (std::string_view excluded : PRIVACY_EXCLUDED_APPS)
    if (folded.find(excluded) != std::string_view::npos) return true;
  return false;
}

std::string enqueue_segment(queue::Connection& connection, const std::string& workspace_id,
                            const Assignment& assignment, const ClosedSegment& segment) {
  queue::NewSegment row;
  row.workspace_id = workspace_id;
  row.started_at = time_text::unix_seconds(segment.started_at);
  row.ended_at = time_text::unix_seconds(segment.ended_at);
  row.app_name = segment.app_name;
  row.window_title = segment.window_title;
  row.duration_seconds = segment.duration_seconds;
  row.project_id = assignment.project_id;
  row.task_id = assignment.task_id;
  row.description = assignment.description;
  row.billable = assignment.billable;
  return queue::insert_segment(connection, row);
}

std::optional<AppUsageRow> app_usage_row(const ClosedSegment& segment,
                                         const AppUsageSwitches& switches) {
  if (!segment.app_name) return std::nullopt;
  std::string_view name = utf8::trim(*segment.app_name);
  if (name.empty()) return std::nullopt;
  AppUsageRow row;
  row.app_name = std::string(name);
  if (!is_privacy_excluded(name)) {
    if (switches.collect_window_titles) row.window_title = segment.window_title;
    if (switches.collect_domains) row.domain = segment.domain;
  }
  row.activity_level = activity_level(segment.samples, segment.active_samples);
  return row;
}

void enqueue_app_usage(queue::Connection& connection, const std::string& workspace_id,
                       const Assignment& assignment, const ClosedSegment& segment,
                       const AppUsageRow& row) {
  queue::NewAppUsage usage;
  usage.workspace_id = workspace_id;
  usage.started_at = time_text::unix_seconds(segment.started_at);
  usage.ended_at = time_text::unix_seconds(segment.ended_at);
  usage.app_name = row.app_name;
  usage.window_title = row.window_title;
  usage.domain = row.domain;
  usage.project_id = assignment.project_id;
  usage.task_id = assignment.task_id;
  usage.billable = assignment.billable;
  usage.keystroke_count = segment.keystroke_count;
  usage.mouse_event_count = segment.mouse_event_count;
  usage.activity_level = row.activity_level;
  queue::insert_app_usage(connection, usage);
}

void write_segment_rows(TrackerState& state, queue::Connection& connection,
                        const std::string& workspace_id, const Assignment& assignment,
                        const ClosedSegment& segment, const std::optional<AppUsageRow>& usage) {
  UnsavedRows& unsaved = state.unsaved;
  keep(unsaved.segments, UnsavedSegment{workspace_id, assignment, segment}, unsaved.limit,
       "segment");
  if (usage)
    keep(unsaved.usage, UnsavedUsageRow{workspace_id, assignment, segment, *usage}, unsaved.limit,
         "app usage");
  write_pass(state, connection, 1, usage ? 1 : 0);
}

void write_unsaved_rows(TrackerState& state, queue::Connection& connection) {
  write_pass(state, connection, 0, 0);
}

}  // namespace agent::tracker
