#include "service/today_total.h"

#include "api/api_client.h"
#include "service/service_session.h"

namespace agent::service {
namespace {

// Both reads look at the body whatever the status: an error document ends up as "no user id"
// or as an empty sum.
nlohmann::json read_any_status(api::ApiRequest& request, const std::string& what) {
  api::ApiResponse response;
  try {
    response = api::send(request, body_always);
  } catch (const api::TransportError& e) {
    throw Error("network error on " + what + ": " + e.what());
  }
  try {
    return api::read_json_body(response);
  } catch (const api::DecodeError& e) {
    throw Error("unreadable response from " + what + ": " + e.what());
  }
}

}  // namespace

nlohmann::ordered_json cmd_today_tracked_seconds() {
  auto session = open_command_session();

  auto me = service_request(session, api::Method::Get, "/me", "accept");
  auto user_id = user_id_from_me(read_any_status(me, "GET /me"));
  if (!user_id) throw Error(kNoUserId);

  auto start = local_midnight(time_text::Clock::now());
  if (!start) throw Error(kMidnightUnresolved);
  const time_text::TimePoint end = time_text::Clock::now();

  const std::string path =
      "/time-entries?" + form_encode(today_entries_query(*start, end, *user_id));
  auto entries = service_request(session, api::Method::Get, path, "accept");
  return sum_tracked_seconds(read_any_status(entries, "GET /time-entries"), end);
}

}  // namespace agent::service
