#include "sync/app_usage.h"

#include <fmt/format.h>

#include <vector>

#include "api/api_client.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "queue/accepted_rows.h"
#include "sync/stage_request.h"

namespace agent::sync {
namespace {

std::optional<bool> optional_switch(const nlohmann::json& v, const char* name) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) throw Error(fmt::format("invalid type for `{}`: expected a boolean", name));
  return v.get<bool>();
}

nlohmann::json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::uint32_t> ack_number(const nlohmann::json& v) {
  if (v.is_null()) return 0;
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

}  // namespace

AppUsageSettingsDto deserialize_app_usage_settings(const nlohmann::json& value) {
  static const char* const kKeys[] = {"enabled", "collectDomains", "collectWindowTitles",
                                      "collectInputActivity"};
  std::optional<bool> fields[4];
  if (value.is_object()) {
    for (int i = 0; i < 4; ++i) {
      if (auto it = value.find(kKeys[i]); it != value.end())
        fields[i] = optional_switch(*it, kKeys[i]);
    }
  } else if (value.is_array()) {
    if (value.size() > 4) throw Error("invalid length: expected at most 4 elements");
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = optional_switch(value[i], kKeys[i]);
  } else {
    throw Error("invalid type: expected app-usage settings");
  }
  return {fields[0], fields[1], fields[2], fields[3]};
}

AppUsageSettingsDto parse_app_usage_settings_envelope(std::string_view body) {
  // Only a declared key given twice is an error; undeclared keys are ignored whatever they hold.
  std::vector<std::pair<std::string, std::string>> duplicates;
  nlohmann::json value = api::parse_json_noting_duplicates(
      body, [&](const std::string& object, const std::string& key) {
        duplicates.emplace_back(object, key);
      });
  const std::string dto_pointer = value.is_array() ? "/0" : "/settings";
  for (const auto& [object, key] : duplicates) {
    bool envelope_key = value.is_object() && object.empty() && key == "settings";
    bool dto_key =
        object == dto_pointer && (key == "enabled" || key == "collectDomains" ||
                                  key == "collectWindowTitles" || key == "collectInputActivity");
    if (envelope_key || dto_key) throw Error("duplicate field `" + key + "`");
  }
  if (value.is_object()) {
    auto it = value.find("settings");
    if (it == value.end()) throw Error("missing field `settings`");
    return deserialize_app_usage_settings(*it);
  }
  if (value.is_array()) {
    if (value.size() != 1) throw Error("invalid length: expected an array of one element");
    return deserialize_app_usage_settings(value[0]);
  }
  throw Error("invalid type: expected an app-usage settings envelope");
}

tracker::AppUsageSwitches switches_from(const AppUsageSettingsDto& dto) {
  return {dto.enabled.value_or(true), dto.collect_domains.value_or(false),
          dto.collect_window_titles.value_or(false), dto.collect_input_activity.value_or(false)};
}

AppUsageAck parse_app_usage_ack(std::string_view body) {
  try {
    nlohmann::json v = api::parse_json_record(body);
    static const char* const kKeys[] = {"received", "inserted", "duplicates"};
    std::uint32_t n[3] = {0, 0, 0};
    if (v.is_object()) {
      for (int i = 0; i < 3; ++i) {
        if (auto it = v.find(kKeys[i]); it != v.end()) {
          auto x = ack_number(*it);
          if (!x) return {};
          n[i] = *x;
        }
      }
    } else if (v.is_array() && v.size() <= 3) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        auto x = ack_number(v[i]);
        if (!x) return {};
        n[i] = *x;
      }
    } else {
      return {};
    }
    return {n[0], n[1], n[2]};
  } catch (const std::exception&) {
    return {};
  }
}

nlohmann::json app_usage_item(const queue::PendingAppUsage& row) {
  nlohmann::json title = nullptr;
  if (row.window_title)
    title = std::string(utf8::prefix(utf8::trim(*row.window_title), kAppUsageTitleChars));
  return {
      {"activityLevel",
       row.activity_level ? nlohmann::json(*row.activity_level) : nlohmann::json(nullptr)},
      {"appName", row.app_name},
      {"billable", row.billable},
      {"domain", optional_json(row.domain)},
      {"endedAt", time_text::rfc3339_utc_offset(row.ended_at)},
      {"idempotencyKey", row.idempotency_key},
      {"keystrokeCount", row.keystroke_count},
      {"mouseEventCount", row.mouse_event_count},
      {"projectId", optional_json(row.project_id)},
      {"startedAt", time_text::rfc3339_utc_offset(row.started_at)},
      {"taskId", optional_json(row.task_id)},
      {"timeEntryId", optional_json(row.time_entry_id)},
      {"windowTitle", title},
  };
}

namespace {

tracker::AppUsageSwitches fetch_app_usage_switches(const tracker::SyncContext& context) {
  StageClient client(context);
  auto request = client.get("/app-usage/settings");
  auto response = with_context("GET /app-usage/settings", [&] {
    return api::send(request, [](int status) { return api::is_success(status); });
  });
  if (!api::is_success(response.status)) {
    throw Error(
        fmt::format("GET /app-usage/settings returned HTTP {}", api::status_text(response.status)));
  }
  return with_context("parsing app-usage settings JSON", [&] {
    if (!response.body_read || response.body_truncated) throw api::DecodeError();
    return switches_from(parse_app_usage_settings_envelope(response.body));
  });
}

}  // namespace

void refresh_app_usage_policy(const tracker::SyncContext& context,
                              tracker::AppUsagePolicy& policy) {
  tracker::AppUsageSwitches next;
  try {
    next = fetch_app_usage_switches(context);
  } catch (const std::exception& e) {
    log::warn(log::kTrackerTarget, "app_usage.config error: {}", e.what());
    return;
  }
  tracker::AppUsageSwitches old = policy.get();
  if (old.enabled != next.enabled || old.collect_domains != next.collect_domains ||
      old.collect_window_titles != next.collect_window_titles ||
      old.collect_input_activity != next.collect_input_activity) {
    log::info(log::kTrackerTarget, "app_usage.config ok enabled={} domains={} titles={}",
              next.enabled, next.collect_domains, next.collect_window_titles);
    policy.set(next);
  }
}

namespace {

bool gives_up(const queue::PendingAppUsage& row, bool retryable_refusal) {
  return !retryable_refusal || row.attempt_count >= APP_USAGE_MAX_ATTEMPTS - 1;
}

// The rows the answer removes from the queue: all on a 2xx, those given up on a refusal.
std::vector<std::string> ids_leaving_queue(const std::vector<queue::PendingAppUsage>& rows,
                                           const std::optional<api::ApiResponse>& response) {
  std::vector<std::string> ids;
  if (!response) return ids;
  bool accepted = api::is_success(response->status);
  for (const auto& row : rows) {
    if (accepted || gives_up(row, api::is_retryable_refusal(response->status)))
      ids.push_back(row.id);
  }
  return ids;
}

void record_batch_outcome(queue::Connection& db, const std::vector<queue::PendingAppUsage>& rows,
                          const std::optional<api::ApiResponse>& response,
                          const std::optional<std::string>& network_failure,
                          tracker::DrainCounts& stats) {
  const auto count = static_cast<std::uint32_t>(rows.size());
  if (network_failure) {
    std::string message = fmt::format("network error on POST /app-usage: {}", *network_failure);
    for (const auto& row : rows) queue::mark_app_usage_failed(db, row.id, message);
    stats.failed = count;
  }
  if (response && api::is_success(response->status)) {
    AppUsageAck ack = response->body_read && !response->body_truncated
                          ? parse_app_usage_ack(response->body)
                          : AppUsageAck{};
    for (const auto& row : rows) queue::delete_pending_app_usage(db, row.id);
    stats.uploaded = count;
    log::debug(log::kSyncTarget, "app usage: {} sent, {} inserted, {} duplicate", ack.received,
               ack.inserted, ack.duplicates);
  } else if (response) {
    std::string message =
        fmt::format("HTTP {} on POST /app-usage", api::status_text(response->status));
    bool keep_retrying = api::is_retryable_refusal(response->status);
    for (const auto& row : rows) {
      queue::mark_app_usage_failed(db, row.id, message);
      if (gives_up(row, keep_retrying)) queue::delete_pending_app_usage(db, row.id);
    }
    stats.failed = count;
    log::warn(log::kSyncTarget, "app usage drain refused: {}", message);
  }
}

}  // namespace

tracker::DrainCounts drain_pending_app_usage(const StageBuffer& buffer,
                                             const tracker::SyncContext& context) {
  std::vector<queue::PendingAppUsage> rows = buffer.step([&](queue::Connection& db) {
    queue::delete_accepted_rows(db, queue::kUsageTable);
    return queue::read_app_usage_batch(db, context.workspace_id, APP_USAGE_BATCH_LIMIT);
  });
  if (rows.empty()) return {};

  StageClient client(context);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& row : rows) items.push_back(app_usage_item(row));
  auto request = client.post("/app-usage", nlohmann::json{{"items", std::move(items)}});

  tracker::DrainCounts stats;
  std::optional<api::ApiResponse> response;
  std::optional<std::string> network_failure;
  try {
    // Sent without the LocalBuffer lock; only the bookkeeping below takes it.
    response = api::send(request, [](int status) { return api::is_success(status); });
  } catch (const api::RequestCancelled&) {
    // The run's stop deadline: no verdict on the batch, whose rows stay as they were.
    stats.end = tracker::DrainEnd::Stopped;
    stats.pending = buffer.step([&](queue::Connection& db) {
      return queue::count_pending_app_usage(db, context.workspace_id);
    });
    return stats;
  } catch (const api::TransportError& e) {
    network_failure = e.what();
    stats.end = tracker::DrainEnd::Unanswered;
  }

  buffer.step([&](queue::Connection& db) {
    // The batch's bookkeeping is one transaction (one sync to disk, not 200); a failure part
    // way still commits the rows handled before it. Rows leaving the queue are remembered until
    // their DELETEs are committed, so a refused COMMIT does not send them again.
    const std::vector<std::string> leaving = ids_leaving_queue(rows, response);
    queue::remember_accepted(db, queue::kUsageTable, leaving);
    {
      queue::Transaction transaction(db);
      try {
        record_batch_outcome(db, rows, response, network_failure, stats);
      } catch (...) {
        try {
          transaction.commit();
        } catch (...) {
        }
        throw;
      }
      transaction.commit();
    }
    queue::forget_accepted(db, queue::kUsageTable, leaving);

    stats.pending = queue::count_pending_app_usage(db, context.workspace_id);
  });
  if (response && !api::is_success(response->status)) {
    refusal_ends_drain(
        *response, fmt::format("HTTP {} on POST /app-usage", api::status_text(response->status)),
        stats);
  }
  return stats;
}

}  // namespace agent::sync
