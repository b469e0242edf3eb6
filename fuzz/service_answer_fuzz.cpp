// A JSON answer of the service's read endpoints, fed to every reader that takes one: the
// running timer (GET /timer/), the user of GET /me, today's time entries and the project and
// task lists. Whatever the shape, each reader answers without failing, and its result is
// one the pages can be sent.
#include <chrono>

#include "api/api_client.h"
#include "fuzz_support.h"
#include "service/list_entries.h"
#include "service/running_timer.h"
#include "service/today_total.h"

namespace service = agent::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json answer;
  try {
    answer = agent::api::read_json_body(agent::fuzz::answer_of(agent::fuzz::text_of(data, size)));
  } catch (const agent::api::DecodeError&) {
    return 0;
  }

  service::RunningTimer timer = service::running_timer_from_json(answer);
  FUZZ_CHECK(timer.running == timer.start_time.has_value());
  (void)service::running_timer_to_json(timer).dump();

  (void)service::user_id_from_me(answer);

  // A fixed "now", so a crash found here reproduces.
  auto now = agent::time_text::TimePoint(std::chrono::seconds(1'798'200'000));
  FUZZ_CHECK(service::sum_tracked_seconds(answer, now) >= 0);

  std::vector<service::ListEntry> entries = service::list_entries_from_json(answer);
  FUZZ_CHECK(entries.empty() || answer.is_array());
  FUZZ_CHECK(entries.size() <= (answer.is_array() ? answer.size() : 0));
  (void)service::list_entries_to_json(entries).dump();
  return 0;
}
