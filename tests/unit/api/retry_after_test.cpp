// The wait a Retry-After header asks for: seconds or an HTTP date, held at one hour.
#include "api/retry_after.h"

#include <gtest/gtest.h>

#include "api/api_client.h"

namespace agent::api {
namespace {

using std::chrono::seconds;

// 2026-03-05T09:07:02Z, a Thursday.
const auto kNow = std::chrono::system_clock::time_point(seconds(1772701622));

TEST(RetryAfter, ReadsSecondsAndTheThreeDateFormsAndHoldsThemAtAnHour) {
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  } const cases[] = {
      {"120", seconds(120)},
      {"  7 ", seconds(7)},
      {"0", seconds(0)},
      {"3600", seconds(3600)},
      {"3601", seconds(3600)},
      {"99999999999999999999999999", seconds(3600)},
      // Dates: 90 s ahead in each of the three forms.
      {"Thu, 05 Mar 2026 09:08:32 GMT", seconds(90)},
      {"Thursday, 05-Mar-26 09:08:32 GMT", seconds(90)},
      {"Thu Mar  5 09:08:32 2026", seconds(90)},
      // A day ahead is held at the hour; a date already past asks for no wait.
      {"Fri, 06 Mar 2026 09:07:02 GMT", seconds(3600)},
      {"Wed, 04 Mar 2026 09:07:02 GMT", seconds(0)},
      // Neither form: the caller's own back-off applies.
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Thu, 05 Mar 2026 09:08:32 CET", std::nullopt},
      {"Thu, 05 Foo 2026 09:08:32 GMT", std::nullopt},
      {"Thu, 05 Mar 2026 25:08:32 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, kNow), c.wait);
  }
}

TEST(RetryAfter, IsReadFromTheAnswersFirstRetryAfterHeader) {
  ApiResponse r;
  r.status = 429;
  EXPECT_EQ(retry_after(r, kNow), std::nullopt);
  r.headers = {{"content-type", "text/plain"}, {"retry-after", "30"}, {"retry-after", "60"}};
  EXPECT_EQ(retry_after(r, kNow), seconds(30));
}

}  // namespace
}  // namespace agent::api
