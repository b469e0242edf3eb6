#include <time.h>

#include <algorithm>
#include <limits>
#include <set>

#include "service/today_total.h"

namespace agent::service {
namespace {

using time_text::TimePoint;

std::int64_t floor_seconds(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  auto s = ns / 1000000000;
  return (ns % 1000000000 < 0) ? s - 1 : s;
}

bool is_local_midnight_of(time_t t, const tm& date) {
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return false;
  return local.tm_year == date.tm_year && local.tm_mon == date.tm_mon &&
         local.tm_mday == date.tm_mday && local.tm_hour == 0 && local.tm_min == 0 &&
         local.tm_sec == 0;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Both are non-negative here.
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

std::optional<TimePoint> time_member(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return time_text::parse_rfc3339(it->get_ref<const std::string&>());
}

// Whole seconds from start to end, cut toward zero; 128 bits so that far-apart instants
// cannot overflow.
std::int64_t whole_seconds_between(TimePoint start, TimePoint end) {
  __int128 ns = static_cast<__int128>(end.time_since_epoch().count()) -
                static_cast<__int128>(start.time_since_epoch().count());
  return static_cast<std::int64_t>(ns / 1000000000);
}

std::int64_t entry_seconds(const nlohmann::json& item, TimePoint end) {
  if (!item.is_object()) return 0;
  auto duration = item.find("durationSeconds");
  if (duration != item.end()) {
    // nlohmann keeps integers without fraction or exponent as integers; values past the
    // signed range arrive as unsigned and fall through to the times like any non-integer.
    if (duration->is_number_unsigned()) {
      auto v = duration->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v);
    } else if (duration->is_number_integer()) {
      return std::max<std::int64_t>(duration->get<std::int64_t>(), 0);
    }
  }
  auto start = time_member(item, "startTime");
  if (!start) return 0;
  auto stop = time_member(item, "endTime").value_or(end);
  return std::max<std::int64_t>(whole_seconds_between(*start, stop), 0);
}

}  // namespace

std::optional<TimePoint> local_midnight(TimePoint now) {
  tzset();
  time_t now_s = static_cast<time_t>(floor_seconds(now));
  tm date{};
  if (localtime_r(&now_s, &date) == nullptr) return std::nullopt;
  tm midnight_utc{};
  midnight_utc.tm_year = date.tm_year;
  midnight_utc.tm_mon = date.tm_mon;
  midnight_utc.tm_mday = date.tm_mday;
  // The date's midnight read as if it were UTC; every instant showing 00:00:00 locally is this
  // minus the UTC offset in force at that instant.
  const time_t naive = timegm(&midnight_utc);

  // Offsets in force around that day, sampled every 15 minutes over more than a day either
  // side (no zone is further than that from UTC, and transitions are further apart).
  std::set<long> offsets;
  constexpr time_t kStep = 15 * 60, kReach = 27 * 3600;
  for (time_t t = naive - kReach; t <= naive + kReach; t += kStep) {
    tm local{};
    if (localtime_r(&t, &local) != nullptr) offsets.insert(local.tm_gmtoff);
  }
  std::set<time_t> instants;
  for (long offset : offsets) {
    time_t candidate = naive - offset;
    if (is_local_midnight_of(candidate, date)) instants.insert(candidate);
  }
  if (instants.size() != 1) return std::nullopt;
  return time_text::from_unix_seconds(static_cast<std::int64_t>(*instants.begin()));
}

std::optional<std::string> user_id_from_me(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto user = answer.find("user");
  if (user == answer.end() || !user->is_object()) return std::nullopt;
  auto id = user->find("id");
  if (id == user->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::int64_t sum_tracked_seconds(const nlohmann::json& answer, TimePoint end) {
  if (!answer.is_object()) return 0;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) return 0;
  std::int64_t sum = 0;
  for (const auto& item : *items) sum = saturating_add(sum, entry_seconds(item, end));
  return sum;
}

std::vector<std::pair<std::string, std::string>> today_entries_query(TimePoint start, TimePoint end,
                                                                     const std::string& user_id) {
  return {{"startDate", time_text::rfc3339_utc_offset(start)},
          {"endDate", time_text::rfc3339_utc_offset(end)},
          {"userId", user_id},
          {"limit", kTodayEntriesLimit}};
}

}  // namespace agent::service
