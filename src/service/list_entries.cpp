#include "service/list_entries.h"

#include "api/api_client.h"
#include "service/service_session.h"

namespace agent::service {

namespace {

// `path` goes on the wire; `shown` names it in messages (ids as received, not encoded).
std::vector<ListEntry> fetch_entries(const std::string& path, const std::string& shown) {
  auto session = open_command_session();
  auto request = service_request(session, api::Method::Get, path, "accept");
  api::ApiResponse response;
  try {
    response = api::send(request, body_when_success);
  } catch (const api::TransportError& e) {
    throw Error("network error on GET " + shown + ": " + e.what());
  }
  if (!api::is_success(response.status)) {
    throw Error("HTTP " + api::status_text(response.status) + " on GET " + shown);
  }
  try {
    return list_entries_from_json(api::read_json_body(response));
  } catch (const api::DecodeError& e) {
    throw Error("unreadable response from GET " + shown + ": " + e.what());
  }
}

}  // namespace

std::string project_tasks_path(const std::string& project_id) {
  return "/projects/" + api::path_segment(project_id) + "/tasks";
}

std::vector<ListEntry> fetch_list_entries(const std::string& path) {
  return fetch_entries(path, path);
}

nlohmann::ordered_json cmd_list_projects() {
  return list_entries_to_json(fetch_list_entries("/projects"));
}

nlohmann::ordered_json cmd_list_tasks(const std::string& project_id) {
  return list_entries_to_json(
      fetch_entries(project_tasks_path(project_id), "/projects/" + project_id + "/tasks"));
}

}  // namespace agent::service
