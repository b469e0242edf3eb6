#include "service/timer_commands.h"

#include "api/api_client.h"
#include "service/running_timer.h"
#include "service/service_session.h"
#include "settings/settings.h"

namespace agent::service {
namespace {

// The timer's four requests share their failure texts: "network: {}" and
// "HTTP {} on {what}". Without `want_body` the request is a write whose answer is never read,
// so a slow body cannot hold the command.
api::ApiResponse send_timer_request(const api::ApiRequest& request, const std::string& what,
                                    const api::WantBody& want_body = {}) {
  api::ApiResponse response;
  try {
    response = want_body ? api::send(request, want_body) : api::send_for_status(request);
  } catch (const api::TransportError& e) {
    throw Error(std::string("network: ") + e.what());
  }
  if (!api::is_success(response.status)) {
    throw Error("HTTP " + api::status_text(response.status) + " on " + what);
  }
  return response;
}

bool billable_from_settings() {
  // The credentials were just read from the same file; a failure now only loses the flag.
  try {
    return settings::load_settings().default_billable;
  } catch (...) {
    return false;
  }
}

}  // namespace

nlohmann::json timer_start_body(bool billable, const std::optional<std::string>& description) {
  return {{"billable", billable}, {"description", description.value_or("")}};
}

nlohmann::ordered_json cmd_timer_start(const std::optional<std::string>& description) {
  auto session = open_command_session();
  auto request = service_request(session, api::Method::Post, "/timer/start", "content-type");
  api::with_json_body(request, timer_start_body(billable_from_settings(), description));
  send_timer_request(request, "POST /timer/start");
  return nullptr;
}

nlohmann::ordered_json cmd_timer_stop() {
  auto session = open_command_session();
  auto request = service_request(session, api::Method::Post, "/timer/stop", "content-type");
  api::with_text_body(request, "{}");
  send_timer_request(request, "POST /timer/stop");
  return nullptr;
}

nlohmann::ordered_json cmd_timer_status() { return running_timer_to_json(fetch_running_timer()); }

nlohmann::ordered_json cmd_timer_update_description(const std::string& entry_id,
                                                    const std::string& description) {
  // The id is one encoded path segment so that no id can reach another endpoint.
  const std::string path = "/time-entries/" + api::path_segment(entry_id);
  auto session = open_command_session();
  auto request = service_request(session, api::Method::Patch, path, "content-type");
  api::with_json_body(request, nlohmann::json{{"description", description}});
  send_timer_request(request, "PATCH /time-entries/" + entry_id);
  return nullptr;
}

RunningTimer fetch_running_timer() {
  auto session = open_command_session();
  auto request = service_request(session, api::Method::Get, "/timer/", "accept");
  auto response = send_timer_request(request, "GET /timer/", body_when_success);
  // A body that is not JSON answers the decode text alone.
  return running_timer_from_json(api::read_json_body(response));
}

}  // namespace agent::service
