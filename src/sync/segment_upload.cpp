#include "sync/segment_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "core/utf8.h"
#include "queue/accepted_rows.h"
#include "queue/queue_damage.h"
#include "tracker/usage_bucket.h"

namespace agent::sync {
namespace {

constexpr std::size_t kRefusalBodyChars = 300;

nlohmann::json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json segment_body(const queue::PendingSegment& row,
                            const std::optional<std::string>& default_project_id) {
  std::string description = row.description ? std::string(utf8::trim(*row.description)) : "";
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

tracker::DrainCounts drain_pending_segments(const StageBuffer& buffer,
                                            const tracker::SyncContext& context) {
  std::vector<queue::PendingSegment> rows = buffer.step([&](queue::Connection& db) {
    queue::delete_accepted_rows(db, queue::kSegmentsTable);
    return queue::read_segment_batch(
        db, context.workspace_id,
        static_cast<std::int64_t>(std::min<std::uint64_t>(context.batch_size, INT64_MAX)));
  });
  if (rows.empty()) {
    // Rows set aside are still queued: the status counts them.
    return buffer.step([&](queue::Connection& db) -> tracker::DrainCounts {
      if (queue::set_aside_count(db, queue::kSegmentsTable) > 0)
        return {0, 0, queue::count_pending_segments(db, context.workspace_id)};
      return {};
    });
  }

  StageClient client(context);
  tracker::DrainCounts stats;
  for (const auto& row : rows) {
    if (buffer.stopping()) {
      stats.end = tracker::DrainEnd::Stopped;  // the untried rows wait for the final flush
      break;
    }
    auto request = client.post("/time-entries", segment_body(row, context.default_project_id));

    std::optional<api::ApiResponse> response;
    std::string failure;
    try {
      // An accepted row's answer is not needed; a refusal's text goes into last_error.
      response = api::send(request, [](int status) { return !api::is_upload_accepted(status); });
    } catch (const api::RequestCancelled&) {
      stats.end = tracker::DrainEnd::Stopped;  // no verdict on the row: it stays as it was
      break;
    } catch (const api::TransportError& e) {
      failure = fmt::format("network: {}", e.what());
    }
    if (response && api::is_upload_accepted(response->status)) {
      // Deleted with the rest of the drain's accepted rows, in one commit below.
      buffer.step([&](queue::Connection& db) {
        queue::remember_accepted(db, queue::kSegmentsTable, {row.id});
      });
      ++stats.uploaded;
      continue;
    }
    if (response) {
      failure = fmt::format(
          "HTTP {} on POST /time-entries: {}", api::status_text(response->status),
          api::refusal_excerpt(api::read_text_body(*response), context.token, kRefusalBodyChars));
    }
    buffer.step([&](queue::Connection& db) { queue::mark_segment_failed(db, row.id, failure); });
    ++stats.failed;
    // Without an answer the next row would only wait out the same timeout: the rest of the
    // batch stays queued, untouched, for the next drain.
    if (!response) {
      stats.end = tracker::DrainEnd::Unanswered;
      break;
    }
    if (refusal_ends_drain(*response, failure, stats)) break;
  }
  stats.pending = buffer.step([&](queue::Connection& db) {
    // One synced commit per drain instead of one per row. Should it not reach the disk (a
    // crash, a lock), the rows stay remembered and the next stage deletes them before it reads;
    // after a crash a row is sent again, and the service's 409 for its sourceRef ends it.
    queue::delete_accepted_rows(db, queue::kSegmentsTable);
    return queue::count_pending_segments(db, context.workspace_id);
  });
  return stats;
}

}  // namespace agent::sync
