// The HTTP client behind the request conventions: one libcurl easy handle per ApiClient,
// whose connection cache gives keep-alive within the client and nothing across clients.
#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "api/api_client.h"
#include "api/ca_bundle.h"

namespace agent::api {

struct ApiClient::Impl {
  CURL* easy = nullptr;
  std::chrono::milliseconds timeout{0};
  Cutoff cutoff;
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// A body the caller does not read is still taken in when it is short and quick, so the
// connection stays usable; past these bounds the transfer is cut.
constexpr std::size_t kSkipDrainBytes = 64 * 1024;
constexpr auto kSkipDrainTime = std::chrono::seconds(1);

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_either(const char* upper, const char* lower) {
  if (auto v = env_value(upper)) return v;
  return env_value(lower);
}

// libcurl reads only the lower-case http_proxy; the agent honours both spellings of all four.
std::optional<std::string> proxy_for(std::string_view scheme) {
  auto specific = scheme == "https" ? env_either("HTTPS_PROXY", "https_proxy")
                                    : env_either("HTTP_PROXY", "http_proxy");
  if (specific) return specific;
  return env_either("ALL_PROXY", "all_proxy");
}

// How a redirect status would change the request: 301, 302, 307 and 308 are resent with the
// same method and body; 303 turns anything but a GET into a GET.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool redirect_keeps_request(int status, Method method) {
  return status != 303 || method == Method::Get;
}

struct Transfer {
  CURL* easy = nullptr;
  const WantBody* want = nullptr;
  const Cutoff* cutoff = nullptr;
  bool cut_off = false;  // the cutoff ended the transfer
  Method method = Method::Get;
  bool status_only = false;
  int status = 0;
  bool headers_done = false;
  bool has_location = false;
  SteadyClock::time_point headers_at;
  std::vector<Header> headers;
  std::optional<bool> wants;
  std::string body;
  bool truncated = false;
  std::size_t skipped = 0;
  // What a callback threw (the caller's body test, say): kept here, since it must not unwind
  // through libcurl, and thrown again once the transfer has returned.
  std::exception_ptr failure;

  bool final_answer() const { return headers_done && status >= 200; }
  // A redirect this send will follow (once its target passes the origin check).
  bool following() const {
    return final_answer() && has_location && is_redirect_status(status) &&
           redirect_keeps_request(status, method);
  }
  bool decide() {
    if (!wants) wants = !following() && !status_only && (want && *want ? (*want)(status) : true);
    return *wants;
  }
};

std::size_t read_header(Transfer& t, char* data, std::size_t size, std::size_t count) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    t.headers_done = false;
    t.has_location = false;
    t.wants.reset();
    auto space = line.find(' ');
    t.status = space == std::string_view::npos
                   ? 0
                   : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t.headers_done = true;
    t.headers_at = SteadyClock::now();
    // The status is all such a caller needs: the transfer ends here, however the body comes.
    // (A redirect to follow goes on, so that libcurl resolves its target.)
    if (t.status_only && t.final_answer() && !t.following()) return 0;
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    Header h{lower_ascii(line.substr(0, colon)), std::string(value)};
    if (h.name == "location") t.has_location = true;
    t.headers.push_back(std::move(h));
  }
  return size * count;
}

// No exception may cross libcurl: one is kept for the caller and the transfer ends.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return read_header(t, data, size, count);
  } catch (...) {
    t.failure = std::current_exception();
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    if (t.decide()) {
      std::size_t room = kBodyKeepLimit - std::min(kBodyKeepLimit, t.body.size());
      if (n > room) t.truncated = true;
      t.body.append(data, std::min(n, room));
      return n;
    }
  } catch (...) {
    t.failure = std::current_exception();
    return 0;  // ends the transfer
  }
  t.skipped += n;
  if (t.skipped > kSkipDrainBytes || SteadyClock::now() - t.headers_at > kSkipDrainTime) return 0;
  return n;
}

bool past(const std::optional<SteadyClock::time_point>& cutoff) {
  return cutoff && SteadyClock::now() >= *cutoff;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.cutoff && *t.cutoff && past((*t.cutoff)())) {
      t.cut_off = true;
      return 1;
    }
    if (t.final_answer() && !t.decide() && SteadyClock::now() - t.headers_at > kSkipDrainTime)
      return 1;
  } catch (...) {
    t.failure = std::current_exception();
    return 1;  // ends the transfer
  }
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

[[noreturn]] void throw_send_error(const ApiRequest& request) {
  throw TransportError("error sending request for url (" + request.url() + ")");
}

[[noreturn]] void throw_cancelled(const ApiRequest& request) {
  throw RequestCancelled("error sending request for url (" + request.url() + ")");
}

[[noreturn]] void throw_redirect_error(const ApiRequest& request, std::string_view why = {}) {
  throw TransportError("error following redirect for url (" + request.url() + ")" +
                       std::string(why));
}

bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Redirects are followed here rather than by libcurl, so that each one is checked: the request
// carries the token and the workspace, and a body the service must receive once.
constexpr int kMaxRedirects = 10;

}  // namespace

// The fields a send needs beyond the public view of a request.
struct SendAccess {
  static ApiClient::Impl* client(const ApiRequest& r) { return r.client_; }
  static const std::string& wire_url(const ApiRequest& r) { return r.wire_url_; }
  static const std::string& scheme(const ApiRequest& r) { return r.scheme_; }
};

ApiClient::ApiClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;
std::chrono::milliseconds ApiClient::timeout() const { return impl_->timeout; }

ApiClient build_api_client(std::chrono::milliseconds timeout, Cutoff cutoff) {
  global_init();
  auto impl = std::make_unique<ApiClient::Impl>();
  impl->easy = curl_easy_init();
  if (!impl->easy) throw Error("builder error");
  impl->timeout = timeout;
  impl->cutoff = std::move(cutoff);
  return ApiClient(std::move(impl));
}

ApiRequest new_api_request(ApiClient& client, Method method, std::string_view url) {
  ApiRequest r;
  r.client_ = client.impl_.get();
  r.method_ = method;
  auto parsed = parse_url(url);
  if (!parsed) {
    r.url_ = std::string(url);
    r.error_ = "builder error";
  } else if (!parsed->has_host) {
    r.url_ = parsed->serialized;
    r.error_ = "builder error for url (" + parsed->serialized + ")";
  } else {
    r.url_ = parsed->without_fragment;
    r.wire_url_ = parsed->without_fragment;
    r.scheme_ = parsed->scheme;
  }
  return r;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

ApiRequest& add_header(ApiRequest& request, std::string_view name, std::string_view value) {
  if (request.error_) return request;
  if (!is_valid_header_value(value)) {
    request.error_ = "builder error";
    return request;
  }
  request.headers_.push_back({lower_ascii(name), std::string(value)});
  return request;
}

ApiRequest& with_bearer_token(ApiRequest& request, std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  return add_header(request, "authorization", value);
}

ApiRequest& with_workspace_header(ApiRequest& request, std::string_view workspace_id) {
  return add_header(request, "x-workspace-id", workspace_id);
}

ApiRequest& with_json_header(ApiRequest& request, std::string_view name) {
  return add_header(request, name, "application/json");
}

ApiRequest& with_json_body(ApiRequest& request, const nlohmann::json& body) {
  request.body_ = json_body_text(body);
  return request;
}

ApiRequest& with_text_body(ApiRequest& request, std::string body) {
  request.body_ = std::move(body);
  return request;
}

namespace {

ApiResponse send_request(const ApiRequest& request, const WantBody& want_body, bool status_only) {
  if (request.error()) throw TransportError(*request.error());
  ApiClient::Impl* client = SendAccess::client(request);
  CURL* easy = client->easy;
  curl_easy_reset(easy);
  auto deadline = SteadyClock::now() + client->timeout;
  // A cutoff known now bounds the request exactly; one set later is seen by on_progress.
  bool bounded_by_cutoff = false;
  if (client->cutoff) {
    if (auto cutoff = client->cutoff(); cutoff) {
      if (past(cutoff)) throw_cancelled(request);
      bounded_by_cutoff = *cutoff < deadline;
      deadline = std::min(deadline, *cutoff);
    }
  }

  Transfer t;

  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw TransportError("builder error");
    headers.release();
    headers.reset(next);
  };
  bool has_content_type = false;
  for (const auto& h : request.headers()) {
    append(h.name + ": " + h.value);
    if (h.name == "content-type") has_content_type = true;
  }
  // No 100-continue round trip, and no form content type the caller did not ask for.
  append("Expect:");
  if (request.body() && !has_content_type) append("Content-Type:");

  const curl_blob roots{const_cast<char*>(builtin_root_certificates().data()),
                        builtin_root_certificates().size(), CURL_BLOB_NOCOPY};
  const std::string& scheme = SendAccess::scheme(request);
  std::string proxy = proxy_for(scheme).value_or("");
  auto no_proxy = env_either("NO_PROXY", "no_proxy");

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl copies a CA blob into every connection it looks up, a quarter of a megabyte per
  // request: set only where TLS can happen (the origin's scheme, an https proxy; redirects are
  // followed on the same origin only).
  if (scheme == "https") curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (strncasecmp(proxy.c_str(), "https://", 8) == 0)
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (no_proxy) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy->c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  const std::optional<std::string>& body = request.body();
  switch (request.method()) {
    case Method::Get:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Patch:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
      if (request.method() == Method::Patch) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
  }

  // Nothing of this request may linger in the handle: its header list dies with this call.
  struct ClearHeaders {
    CURL* easy;
    ~ClearHeaders() { curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr); }
  } clear_headers{easy};

  const auto origin = parse_url(SendAccess::wire_url(request));
  std::string url = SendAccess::wire_url(request);
  CURLcode rc = CURLE_OK;
  for (int redirects = 0;; ++redirects) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      if (bounded_by_cutoff) throw_cancelled(request);
      throw_send_error(request);
    }
    t = Transfer{};
    t.easy = easy;
    t.want = &want_body;
    t.cutoff = &client->cutoff;
    t.method = request.method();
    t.status_only = status_only;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    rc = curl_easy_perform(easy);
    if (t.failure) std::rethrow_exception(t.failure);

    if (rc == CURLE_URL_MALFORMAT && !t.headers_done) {
      if (redirects > 0) throw_redirect_error(request);
      throw TransportError("builder error for url (" + request.url() + ")");
    }
    if (!t.final_answer()) {
      if (t.cut_off || (bounded_by_cutoff && rc == CURLE_OPERATION_TIMEDOUT))
        throw_cancelled(request);
      throw_send_error(request);
    }
    if (!t.following()) break;

    if (redirects == kMaxRedirects) throw_redirect_error(request);
    char* target_text = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target_text);
    auto target = target_text ? parse_url(target_text) : std::nullopt;
    if (!target || !target->has_host) throw_redirect_error(request);
    if (!origin || !same_origin(*origin, *target)) {
      throw_redirect_error(request, ": redirect to another origin refused");
    }
    url = target->without_fragment;
  }

  ApiResponse response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  bool wanted = t.decide();
  response.body_read = wanted && rc == CURLE_OK;
  if (wanted) response.body = std::move(t.body);
  response.body_truncated = t.truncated;
  return response;
}

}  // namespace

ApiResponse send(const ApiRequest& request, const WantBody& want_body) {
  return send_request(request, want_body, false);
}

ApiResponse send_for_status(const ApiRequest& request) { return send_request(request, {}, true); }

}  // namespace agent::api
