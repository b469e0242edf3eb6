// What every background request of a run shares: one client per stage with the context's
// request timeout, ending at the run's stop deadline, and requests that carry the token, the
// workspace and JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/service_request.h"
#include "tracker/tracker_state.h"
#include "tracker/tracking_run.h"

namespace agent::sync {

// The context message of a stage whose HTTP client cannot be built.
inline constexpr const char* kClientBuildFailed = "building the HTTP client failed";

class StageClient {
 public:
  // Throws Error (outermost message kClientBuildFailed) when no client can be made.
  explicit StageClient(const tracker::SyncContext& context);

  // GET of `path` with accept: application/json.
  api::ApiRequest get(std::string_view path);
  // POST of `path` with content-type: application/json and the body.
  api::ApiRequest post(std::string_view path, const nlohmann::json& body);

 private:
  const tracker::SyncContext* context_;
  api::ApiClient client_;
};

// After a refused upload: whether the refusal ends the stage's drain because every later row
// would get the same (401, 403, 429, 503, another 5xx), noted in `stats` with the message the
// row was marked with and, for 429 and 503, the wait the answer asks for.
bool refusal_ends_drain(const api::ApiResponse& response, const std::string& message,
                        tracker::DrainCounts& stats);

}  // namespace agent::sync
