// The one request set-up of every call to the service: the base URL plus the endpoint's path,
// the bearer token, the workspace header and the JSON header, in the order of the request
// conventions. Page commands and background stages both build their requests here.
#pragma once

#include <string_view>

#include "api/api_client.h"

namespace agent::api {

// Where a request goes and as whom; the texts are used unchanged and must outlive the call.
struct ServiceAddress {
  std::string_view api_base_url;
  std::string_view token;
  std::string_view workspace_id;
};

// `json_header` is "content-type" for a request with a body, "accept" for a read.
ApiRequest service_request(ApiClient& client, const ServiceAddress& to, Method method,
                           std::string_view path, std::string_view json_header);

}  // namespace agent::api
