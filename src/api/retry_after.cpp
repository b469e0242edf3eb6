#include "api/retry_after.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "api/api_client.h"

namespace agent::api {
namespace {

using std::chrono::seconds;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A fixed-width number of `width` digits at `pos`, or -1.
int number_at(std::string_view s, std::size_t pos, std::size_t width) {
  if (pos + width > s.size()) return -1;
  int n = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

int month_at(std::string_view s, std::size_t pos) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (pos + 3 > s.size()) return -1;
  for (std::size_t m = 0; m < kMonths.size(); ++m)
    if (s.substr(pos, 3) == kMonths[m]) return static_cast<int>(m);
  return -1;
}

// "HH:MM:SS" at pos.
bool time_at(std::string_view s, std::size_t pos, tm& out) {
  if (pos + 8 > s.size() || s[pos + 2] != ':' || s[pos + 5] != ':') return false;
  out.tm_hour = number_at(s, pos, 2);
  out.tm_min = number_at(s, pos + 3, 2);
  out.tm_sec = number_at(s, pos + 6, 2);
  return out.tm_hour >= 0 && out.tm_hour < 24 && out.tm_min >= 0 && out.tm_min < 60 &&
         out.tm_sec >= 0 && out.tm_sec <= 60;
}

// The three forms HTTP allows a recipient to meet; the day name is not checked.
std::optional<std::int64_t> http_date_seconds(std::string_view s, std::int64_t now_s) {
  tm t{};
  if (auto comma = s.find(", "); comma != std::string_view::npos) {
    std::string_view rest = s.substr(comma + 2);
    if (rest.size() == 24 && rest[2] == ' ' && rest[6] == ' ' && rest[11] == ' ' &&
        rest.substr(20) == " GMT") {
      // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
      t.tm_mday = number_at(rest, 0, 2);
      t.tm_mon = month_at(rest, 3);
      t.tm_year = number_at(rest, 7, 4) - 1900;
      if (!time_at(rest, 12, t)) return std::nullopt;
    } else if (rest.size() == 22 && rest[2] == '-' && rest[6] == '-' && rest[9] == ' ' &&
               rest.substr(18) == " GMT") {
      // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years
      // ahead is taken as the past century's.
      t.tm_mday = number_at(rest, 0, 2);
      t.tm_mon = month_at(rest, 3);
      int yy = number_at(rest, 7, 2);
      if (yy < 0) return std::nullopt;
      const time_t now = static_cast<time_t>(now_s);
      tm today{};
      gmtime_r(&now, &today);
      int year = (today.tm_year + 1900) / 100 * 100 + yy;
      if (year > today.tm_year + 1900 + 50) year -= 100;
      t.tm_year = year - 1900;
      if (!time_at(rest, 10, t)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    t.tm_mon = month_at(s, 4);
    t.tm_mday = s[8] == ' ' ? number_at(s, 9, 1) : number_at(s, 8, 2);
    t.tm_year = number_at(s, 20, 4) - 1900;
    if (!time_at(s, 11, t)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_mon < 0 || t.tm_year < 0) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&t));
}

}  // namespace

std::optional<seconds> parse_retry_after(std::string_view value,
                                         std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (all_digits(value)) {
    // Any run of digits is a count of seconds, however long: past the cap it is the cap.
    std::int64_t n = 0;
    for (char c : value) {
      n = n * 10 + (c - '0');
      if (n > kMaxRetryAfter.count()) return kMaxRetryAfter;
    }
    return seconds(n);
  }
  const std::int64_t now_s = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  auto at = http_date_seconds(value, now_s);
  if (!at) return std::nullopt;
  return seconds(std::clamp<std::int64_t>(*at - now_s, 0, kMaxRetryAfter.count()));
}

std::optional<seconds> retry_after(const ApiResponse& response,
                                   std::chrono::system_clock::time_point now) {
  for (const Header& h : response.headers)
    if (h.name == "retry-after") return parse_retry_after(h.value, now);
  return std::nullopt;
}

}  // namespace agent::api
