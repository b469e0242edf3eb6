#include "sync/segment_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "sync/accepted_rows.h"
#include "sync/queue_damage.h"
#include "sync/queue_rows.h"
#include "tracker/usage_bucket.h"

namespace agent::sync {
namespace {

constexpr const char* kSelectSegments = R"sql(
  SELECT id, workspace_id, project_id, started_at, ended_at, app_name, window_title,
         duration_seconds, attempt_count, last_error, task_id, description, billable
  FROM pending_segments
  WHERE workspace_id = ?1
  ORDER BY created_at
  LIMIT ?2)sql";

constexpr std::size_t kRefusalBodyChars = 300;
constexpr std::string_view kSegmentsTable = "pending_segments";

nlohmann::json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

PendingSegment read_pending_segment_row(const queue::Statement& row) {
  PendingSegment s;
  s.id = text_column(row, 0, "id");
  s.workspace_id = text_column(row, 1, "workspace_id");
  s.project_id = optional_text_column(row, 2, "project_id");
  s.started_at = unix_time_column(row, 3, "started_at");
  s.ended_at = unix_time_column(row, 4, "ended_at");
  s.app_name = optional_text_column(row, 5, "app_name");
  s.window_title = optional_text_column(row, 6, "window_title");
  s.duration_seconds = integer_column(row, 7, "duration_seconds");
  s.attempt_count = integer_column(row, 8, "attempt_count");
  s.last_error = optional_text_column(row, 9, "last_error");
  s.task_id = optional_text_column(row, 10, "task_id");
  s.description = optional_text_column(row, 11, "description");
  s.billable = integer_column(row, 12, "billable") != 0;
  return s;
}

nlohmann::json segment_body(const PendingSegment& row, const std::optional<std::string>& default_project_id) {
  std::string description = row.description ? trim_white_space(*row.description) : "";
  if (description.empty()) description = tracker::segment_label(row.app_name, row.window_title);
  const auto& project = row.project_id ? row.project_id : default_project_id;
  return {
      {"billable", row.billable},
      {"description", description},
      {"endTime", time_text::rfc3339_utc_offset(row.ended_at)},
      {"projectId", optional_json(project)},
      {"source", TIME_ENTRY_SOURCE_TAG},
      {"sourceRef", row.id},
      {"startTime", time_text::rfc3339_utc_offset(row.started_at)},
      {"taskId", optional_json(row.task_id)},
  };
}

void mark_segment_failed(queue::Connection& db, const std::string& id, const std::string& message) {
  db.prepare(
        "UPDATE pending_segments SET attempt_count = attempt_count + 1, "
        "last_attempt_at = strftime('%s','now'), last_error = ?2 WHERE id = ?1")
      .bind(1, id)
      .bind(2, message)
      .run();
}

std::uint32_t count_pending_segments(queue::Connection& db, const std::string& workspace_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM pending_segments WHERE workspace_id = ?1");
  st.bind(1, workspace_id);
  st.step();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(st.column_int64(0), 0, UINT32_MAX));
}

DrainStats drain_pending_segments(const StageBuffer& buffer, const tracker::SyncContext& context) {
  std::vector<PendingSegment> rows = buffer.step([&](queue::Connection& db) {
    delete_accepted_rows(db, kSegmentsTable);
    return read_queue_batch(db, kSelectSegments, context.workspace_id,
                            static_cast<std::int64_t>(std::min<std::uint64_t>(context.batch_size, INT64_MAX)),
                            kSegmentsTable, "reading pending segments", read_pending_segment_row);
  });
  if (rows.empty()) {
    // Rows set aside are still queued: the status counts them.
    return buffer.step([&](queue::Connection& db) -> DrainStats {
      if (set_aside_count(db, kSegmentsTable) > 0) return {0, 0, count_pending_segments(db, context.workspace_id)};
      return {};
    });
  }

  auto client = with_context(kClientBuildFailed, [&] {
    return api::build_api_client(std::chrono::duration_cast<std::chrono::milliseconds>(context.request_timeout));
  });
  const std::string url = api::api_url(context.api_base_url, "/time-entries");

  DrainStats stats;
  for (const auto& row : rows) {
    if (buffer.stopping()) break;  // the untried rows wait for the final flush
    auto request = api::new_api_request(client, api::Method::Post, url);
    api::with_bearer_token(request, context.token);
    api::with_workspace_header(request, context.workspace_id);
    api::with_json_header(request, "content-type");
    api::with_json_body(request, segment_body(row, context.default_project_id));

    auto accepted = [](int status) { return api::is_success(status) || status == 409; };
    std::optional<api::ApiResponse> response;
    std::string failure;
    try {
      // An accepted row's answer is not needed; a refusal's text goes into last_error.
      response = api::send(request, [&](int status) { return !accepted(status); });
    } catch (const api::TransportError& e) {
      failure = fmt::format("network: {}", e.what());
    }
    if (response && accepted(response->status)) {
      buffer.step([&](queue::Connection& db) {
        remember_accepted(db, kSegmentsTable, {row.id});
        db.prepare("DELETE FROM pending_segments WHERE id = ?1").bind(1, row.id).run();
        forget_accepted(db, kSegmentsTable, {row.id});
      });
      ++stats.uploaded;
      continue;
    }
    if (response) {
      failure = fmt::format("HTTP {} on POST /time-entries: {}", api::status_text(response->status),
                            api::refusal_excerpt(api::read_text_body(*response), context.token,
                                             kRefusalBodyChars));
    }
    buffer.step([&](queue::Connection& db) { mark_segment_failed(db, row.id, failure); });
    ++stats.failed;
    // Without an answer the next row would only wait out the same timeout: the rest of the
    // batch stays queued, untouched, for the next drain.
    if (!response) break;
  }
  stats.pending = buffer.step(
      [&](queue::Connection& db) { return count_pending_segments(db, context.workspace_id); });
  return stats;
}

}  // namespace agent::sync
