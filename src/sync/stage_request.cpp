#include "sync/stage_request.h"

#include "api/retry_after.h"
#include "core/error.h"

namespace agent::sync {
namespace {

api::ApiClient build_stage_client(const tracker::SyncContext& context) {
  return with_context(kClientBuildFailed, [&] {
    return api::build_api_client(
        std::chrono::duration_cast<std::chrono::milliseconds>(context.request_timeout),
        [deadline =
             context.stop_deadline]() -> std::optional<std::chrono::steady_clock::time_point> {
          if (!deadline) return std::nullopt;
          return deadline->get();
        });
  });
}

}  // namespace

StageClient::StageClient(const tracker::SyncContext& context)
    : context_(&context), client_(build_stage_client(context)) {}

api::ApiRequest StageClient::get(std::string_view path) {
  return api::service_request(client_,
                              {context_->api_base_url, context_->token, context_->workspace_id},
                              api::Method::Get, path, "accept");
}

api::ApiRequest StageClient::post(std::string_view path, const nlohmann::json& body) {
  auto request = api::service_request(
      client_, {context_->api_base_url, context_->token, context_->workspace_id}, api::Method::Post,
      path, "content-type");
  api::with_json_body(request, body);
  return request;
}

bool refusal_ends_drain(const api::ApiResponse& response, const std::string& message,
                        tracker::DrainCounts& stats) {
  switch (api::upload_refusal(response.status)) {
    case api::UploadRefusal::Row:
      return false;
    case api::UploadRefusal::Credentials:
      stats.end = tracker::DrainEnd::Credentials;
      break;
    case api::UploadRefusal::Throttled:
      stats.end = tracker::DrainEnd::Throttled;
      stats.retry_after = api::retry_after(response, std::chrono::system_clock::now());
      break;
    case api::UploadRefusal::ServerError:
      stats.end = tracker::DrainEnd::ServerError;
      break;
  }
  stats.refusal = message;
  return true;
}

}  // namespace agent::sync
