// The text form of an HTTP status in the agent's messages ("409 Conflict",
// "499 <unknown status code>") and the rules that sort an upload's answer. Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent::api {

// The registered reason phrase of a status code, or nothing.
std::optional<std::string_view> reason_phrase(int status);

// The code, a blank, and the phrase or "<unknown status code>".
std::string status_text(int status);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The service holds what was uploaded: a 2xx, or 409 for a row it already had from an earlier
// attempt. The row leaves the queue.
inline bool is_upload_accepted(int status) { return is_success(status) || status == 409; }

// A refusal that is no verdict on what was sent, so the row is tried again (up to the stage's
// attempt limit): 401, 429, a 5xx, and a redirect that was not followed (a 303 to an upload,
// another origin), which counts like a server error.
inline bool is_retryable_refusal(int status) {
  return status == 401 || status == 429 || (status >= 300 && status <= 399) ||
         (status >= 500 && status <= 599);
}

// What an upload's refusal says about the rows after it in the same drain.
enum class UploadRefusal {
  Row,          // a verdict on this row alone (400, 404, 422, ...): the next row is tried
  Credentials,  // 401, 403: the token or its access to the workspace; every row would get it
  Throttled,    // 429, 503: the service asks the client to wait (Retry-After)
  ServerError,  // another 5xx, or a redirect that was not followed: the service is failing
};

inline UploadRefusal upload_refusal(int status) {
  if (status == 401 || status == 403) return UploadRefusal::Credentials;
  if (status == 429 || status == 503) return UploadRefusal::Throttled;
  if ((status >= 300 && status <= 399) || (status >= 500 && status <= 599))
    return UploadRefusal::ServerError;
  return UploadRefusal::Row;
}

}  // namespace agent::api
