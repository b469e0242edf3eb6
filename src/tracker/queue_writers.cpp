#include "tracker/queue_writers.h"

#include <glib.h>

#include <memory>

#include "core/uuid.h"

namespace agent::tracker {
namespace {

constexpr const char* kInsertSegment =
    "INSERT INTO pending_segments (id, started_at, ended_at, app_name, window_title, "
    "duration_seconds, project_id, task_id, description, workspace_id, billable) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr const char* kInsertAppUsage =
    "INSERT INTO pending_app_usage (id, workspace_id, idempotency_key, started_at, ended_at, "
    "app_name, window_title, domain, project_id, task_id, time_entry_id, billable, "
    "keystroke_count, mouse_event_count, activity_level) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return len = 1, lead;
  len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) return len = 1, 0xFFFD;
  char32_t c = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (b(i + k) & 0x3F);
  return c;
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::int64_t bounded_count(std::uint64_t n) {
  // SQLite integers are signed; a saturated count stays the largest it can store.
  return n > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(n);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_white_space(decode_at(text, begin, len))) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_before(text, end);
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_privacy_excluded(std::string_view app_name) {
  std::unique_ptr<gchar, decltype(&g_free)> lower(
      g_utf8_strdown(app_name.data(), static_cast<gssize>(app_name.size())), g_free);
  std::string_view folded = lower ? std::string_view(lower.get()) : app_name;
  for (std::string_view excluded : PRIVACY_EXCLUDED_APPS)
    if (folded.find(excluded) != std::string_view::npos) return true;
  return false;
}

std::string enqueue_segment(queue::Connection& connection, const std::string& workspace_id,
                            const Assignment& assignment, const ClosedSegment& segment) {
  std::string id = uuid_v7();
  connection.prepare(kInsertSegment)
      .bind(1, id)
      .bind(2, time_text::unix_seconds(segment.started_at))
      .bind(3, time_text::unix_seconds(segment.ended_at))
      .bind(4, segment.app_name)
      .bind(5, segment.window_title)
      .bind(6, segment.duration_seconds)
      .bind(7, assignment.project_id)
      .bind(8, assignment.task_id)
      .bind(9, assignment.description)
      .bind(10, workspace_id)
      .bind(11, assignment.billable)
      .run();
  return id;
}

std::optional<AppUsageRow> app_usage_row(const ClosedSegment& segment,
                                         const AppUsageSwitches& switches) {
  if (!segment.app_name) return std::nullopt;
  std::string_view name = trim_unicode_space(*segment.app_name);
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
  std::string id = uuid_v7();
  std::string idempotency_key = uuid_v7();
  connection.prepare(kInsertAppUsage)
      .bind(1, id)
      .bind(2, workspace_id)
      .bind(3, idempotency_key)
      .bind(4, time_text::unix_seconds(segment.started_at))
      .bind(5, time_text::unix_seconds(segment.ended_at))
      .bind(6, row.app_name)
      .bind(7, row.window_title)
      .bind(8, row.domain)
      .bind(9, assignment.project_id)
      .bind(10, assignment.task_id)
      .bind(11, nullptr)
      .bind(12, assignment.billable)
      .bind(13, bounded_count(segment.keystroke_count))
      .bind(14, bounded_count(segment.mouse_event_count))
      .bind(15, row.activity_level)
      .run();
}

}  // namespace agent::tracker
