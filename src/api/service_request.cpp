#include "api/service_request.h"

namespace agent::api {

ApiRequest service_request(ApiClient& client, const ServiceAddress& to, Method method,
                           std::string_view path, std::string_view json_header) {
  auto request = new_api_request(client, method, api_url(to.api_base_url, path));
  with_bearer_token(request, to.token);
  with_workspace_header(request, to.workspace_id);
  with_json_header(request, json_header);
  return request;
}

}  // namespace agent::api
