// Today's tracked total from the service: GET /me, then the user's time entries between local
// midnight and now (GET /time-entries), summed. The command blocks on the network: worker
// threads only; the pure rules below are safe on any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/time_text.h"

namespace agent::service {

inline constexpr const char* kMidnightUnresolved = "could not resolve local midnight";
inline constexpr const char* kNoUserId = "GET /me returned no user id";
inline constexpr const char* kTodayEntriesLimit = "200";

// 00:00:00 of the local date of `now` in the process's time zone (TZ or the system zone, read
// again on every call). Nothing when a clock change skips or repeats that local time.
std::optional<time_text::TimePoint> local_midnight(time_text::TimePoint now);

// The text "id" of the "user" object of a GET /me answer.
std::optional<std::string> user_id_from_me(const nlohmann::json& answer);

// Whole seconds of the entries under "items": an integer "durationSeconds" when it fits in 64
// bits (positive values only), else start to end ("running" entries end at `end`). Never
// negative; saturates instead of overflowing.
std::int64_t sum_tracked_seconds(const nlohmann::json& answer, time_text::TimePoint end);

// The query of GET /time-entries, in order: startDate, endDate, userId, limit.
std::vector<std::pair<std::string, std::string>> today_entries_query(time_text::TimePoint start,
                                                                     time_text::TimePoint end,
                                                                     const std::string& user_id);

// Whole seconds tracked on the service since local midnight, as a JSON integer (at least 0).
nlohmann::ordered_json cmd_today_tracked_seconds();

}  // namespace agent::service
