// A stand-in for the Pelmitrax service: an HTTP/1.1 server on 127.0.0.1 (port 0 by default)
// that answers every endpoint the agent calls, records every request and can be scripted per
// endpoint. Tests start it in-process; fake_service_main.cpp wraps it as a program.
//
// Endpoints are named by method and path below the "/api" prefix, with "{}" for one path
// segment: "POST /time-entries", "PATCH /time-entries/{}", "GET /projects/{}/tasks".
//
//   agent::fake::FakeService service;
//   service.push_reply("POST /time-entries", agent::fake::Reply::status(503));  // next one
//   service.set_reply("GET /app-usage/settings", agent::fake::Reply::json(200, {...}));  // all
//   ... base_url() is "http://127.0.0.1:PORT/api" ...
//   auto seen = service.requests_to("POST /time-entries");
//
// All members may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::fake {

struct RecordedRequest {
  std::string method;
  std::string target;  // as it came on the request line (absolute form through a proxy)
  std::string path;    // without the query, e.g. "/api/time-entries"
  std::string query;   // without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::uint64_t connection = 0;  // which connection carried it (keep-alive checks)

  // The first header of that (lower-case) name.
  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct Reply {
  enum class Kind {
    Answer,         // status, headers and body
    Drop,           // close the connection without answering
    Hang,           // never answer (until the client gives up or the server stops)
    EndlessBody,    // status and headers, then a body that never ends
    TruncatedBody,  // announces more body than it sends, then closes
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to Content-Length
  std::chrono::milliseconds delay{0};                        // before anything is sent

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply status_only(int status);  // empty body
  static Reply drop();
  static Reply hang();
  static Reply endless_body(int status = 200);
  static Reply truncated_body(int status, std::string partial);
  static Reply redirect(int status, std::string location);
  Reply&& after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeService {
 public:
  struct Options {
    bool tls = false;        // HTTPS with a throwaway self-signed certificate for 127.0.0.1
    std::uint16_t port = 0;  // 0: any free port
  };
  FakeService();
  explicit FakeService(Options options);
  ~FakeService();  // stops: closes every connection, ends hung replies, joins its threads
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https).
  std::string origin() const;
  // origin() + "/api", the API base URL the agent is paired with.
  std::string base_url() const;

  // Every answer of the endpoint from now on (replaces its default).
  void set_reply(const std::string& endpoint, Reply reply);
  void set_handler(const std::string& endpoint, Handler handler);
  // The next answer of the endpoint only; queued replies are used in order before the
  // endpoint's standing answer.
  void push_reply(const std::string& endpoint, Reply reply);
  // Back to the built-in answers, queues emptied.
  void reset_replies();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;
  void clear_requests();
  // Waits until at least n requests to the endpoint ("" for any) were recorded.
  bool wait_for_requests(std::size_t n, const std::string& endpoint = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted so far.
  std::uint64_t connections() const;

  // Called with each request once it is recorded (the standalone program prints them).
  void on_request(std::function<void(const RecordedRequest&)> observer);

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// Whether a request matches an endpoint name such as "GET /projects/{}/tasks".
bool matches_endpoint(const RecordedRequest& request, const std::string& endpoint);

}  // namespace agent::fake
