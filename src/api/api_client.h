// The request conventions of the service API over libcurl.
//
// One ApiClient serves the requests of one page command or one background operation and is
// dropped when it ends; within it, connections stay open and are reused. Requests are built
// in this order: new_api_request, with_bearer_token, with_workspace_header, with_json_header,
// then a body, then send. A building step that fails records the first error in the request;
// send then throws TransportError("builder error") and nothing goes on the wire.
//
// A client is used by one thread at a time; different clients may run on different threads.
//
//   auto client = api::build_api_client(api::COMMAND_HTTP_TIMEOUT);
//   auto request = api::new_api_request(client, api::Method::Post,
//                                       api::api_url(base, "/timer/start"));
//   api::with_bearer_token(request, token);
//   api::with_workspace_header(request, workspace_id);
//   api::with_json_header(request, "content-type");
//   api::with_json_body(request, body);
//   api::ApiResponse response = api::send(request);       // throws TransportError
//   if (!api::is_success(response.status)) ... api::status_text(response.status) ...
//   nlohmann::json answer = api::read_json_body(response);  // throws DecodeError
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_bodies.h"
#include "api/status_text.h"
#include "api/url.h"
#include "core/error.h"

namespace agent::api {

// The total timeout of every page command's client.
inline constexpr std::chrono::seconds COMMAND_HTTP_TIMEOUT{10};

// A time after which a client sends nothing more, asked before each request and while one is
// in flight (at least about once a second): how a stopping background task that must end in
// bounded time ends its requests. Nothing means no limit yet. Called on the sending thread.
using Cutoff = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

// No usable answer. what() is the client's error text: "builder error",
// "error sending request for url (...)", "error following redirect for url (...)".
class TransportError : public Error {
 public:
  using Error::Error;
};

// The client's cutoff came before the answer's status line and headers: the request was not
// sent, or its answer is not known. A TransportError with the same text.
class RequestCancelled : public TransportError {
 public:
  using TransportError::TransportError;
};

// The answer's body could not be read to its end or is not the JSON the caller reads.
// what() is "error decoding response body".
class DecodeError : public Error {
 public:
  DecodeError() : Error("error decoding response body") {}
};

enum class Method { Get, Post, Patch };

class ApiRequest;

class ApiClient {
 public:
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ~ApiClient();
  std::chrono::milliseconds timeout() const;

  struct Impl;

 private:
  friend ApiClient build_api_client(std::chrono::milliseconds timeout, Cutoff cutoff);
  friend ApiRequest new_api_request(ApiClient& client, Method method, std::string_view url);
  explicit ApiClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A new client whose only setting is the total timeout: from the start of connecting until
// the whole answer has been read; a cutoff, when given, ends each request no later than the
// time it answers. Throws Error when the transfer library cannot make one.
ApiClient build_api_client(std::chrono::milliseconds timeout, Cutoff cutoff = {});

struct Header {
  std::string name;  // lower case
  std::string value;
};

class ApiRequest {
 public:
  Method method() const { return method_; }
  // The URL as parsed (fragment dropped), or the text as given when it did not parse.
  const std::string& url() const { return url_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return body_; }
  // The client error text the send will report, when a building step failed.
  const std::optional<std::string>& error() const { return error_; }

 private:
  friend ApiRequest new_api_request(ApiClient& client, Method method, std::string_view url);
  friend ApiRequest& add_header(ApiRequest& request, std::string_view name, std::string_view value);
  friend ApiRequest& with_json_body(ApiRequest& request, const nlohmann::json& body);
  friend ApiRequest& with_text_body(ApiRequest& request, std::string body);
  friend struct SendAccess;
  ApiClient::Impl* client_ = nullptr;
  Method method_ = Method::Get;
  std::string url_;
  std::string wire_url_;
  std::string scheme_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  std::optional<std::string> error_;
};

// A request of that method for that URL on the client (shared by reference; the client must
// outlive the request). A text that is not an absolute http or https URL with a host makes
// the request hold an error.
ApiRequest new_api_request(ApiClient& client, Method method, std::string_view url);

// Whether a header can carry the value: no control character other than tab.
bool is_valid_header_value(std::string_view value);

// Adds a header; a value with a control character other than tab makes the request hold
// "builder error".
ApiRequest& add_header(ApiRequest& request, std::string_view name, std::string_view value);

// authorization: "Bearer {token}", token unchanged. The value is never written to any
// diagnostic output.
ApiRequest& with_bearer_token(ApiRequest& request, std::string_view token);

// x-workspace-id: the id unchanged.
ApiRequest& with_workspace_header(ApiRequest& request, std::string_view workspace_id);

// `name` ("content-type" for requests with a body, "accept" for reads): "application/json".
ApiRequest& with_json_header(ApiRequest& request, std::string_view name);

// A JSON body written compactly with every object's keys in ascending byte order.
ApiRequest& with_json_body(ApiRequest& request, const nlohmann::json& body);

// A fixed text body, sent as it stands.
ApiRequest& with_text_body(ApiRequest& request, std::string body);

struct ApiResponse {
  int status = 0;
  std::vector<Header> headers;  // names in lower case, of the final answer
  std::string body;             // what was kept of the body
  bool body_read = false;       // the caller asked for the body and it arrived to its end
  bool body_truncated = false;  // more arrived than kBodyKeepLimit; the rest was dropped
};

// Bodies are kept up to this size; the rest is read and dropped.
inline constexpr std::size_t kBodyKeepLimit = 16u << 20;

// Decides, once the final status is known, whether the caller will read the body. A skipped
// body is not waited for (a short one may still be taken in so the connection can be reused).
using WantBody = std::function<bool(int status)>;

// Sends the request once. Throws TransportError when no answer's status line and headers
// arrived (or the request holds an error), RequestCancelled when the client's cutoff came
// first; any status is a response.
//
// Redirects (301, 302, 303, 307, 308) are followed, at most 10 in a row, only while they keep
// the request as it is and stay on its origin (scheme, host and port), since every request
// carries the token and the workspace id: 301, 302, 307 and 308 resend the same method and body;
// a 303 to anything but a GET is not followed and is itself the answer, so an upload is never
// turned into a read; a target on another origin, one more redirect than 10 or an unusable
// target throws TransportError "error following redirect for url (...)".
ApiResponse send(const ApiRequest& request, const WantBody& want_body = {});

// The same, ending the transfer as soon as the final status and headers are known: the body
// is never read, however slowly it comes. For writes whose answer the caller does not need.
ApiResponse send_for_status(const ApiRequest& request);

}  // namespace agent::api
