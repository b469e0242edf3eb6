#include "fake_service/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace agent::fake {
namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  bool write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  SSL* ssl() const { return ssl_; }

 private:
  int fd_;
  SSL* ssl_;
};

// Bytes read, 0 at the end, -1 on error.
long conn_read(Conn& c, char* buf, std::size_t n) {
  if (c.ssl()) {
    int r = SSL_read(c.ssl(), buf, static_cast<int>(n));
    return r > 0 ? r : (SSL_get_error(c.ssl(), r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  return ::recv(c.fd(), buf, n, 0);
}

// A throwaway P-256 key and a self-signed certificate for 127.0.0.1, made fresh per server.
SSL_CTX* make_tls_context() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("fake service: cannot make a key");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* san =
          X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
  }
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " Fake\r\n"; }

std::string now_text() { return "2026-01-01T09:00:00+00:00"; }

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}
Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}
Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}
Reply Reply::drop() {
  Reply r;
  r.kind = Kind::Drop;
  return r;
}
Reply Reply::hang() {
  Reply r;
  r.kind = Kind::Hang;
  return r;
}
Reply Reply::endless_body(int status) {
  Reply r;
  r.kind = Kind::EndlessBody;
  r.status = status;
  return r;
}
Reply Reply::truncated_body(int status, std::string partial) {
  Reply r;
  r.kind = Kind::TruncatedBody;
  r.status = status;
  r.body = std::move(partial);
  return r;
}
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

bool matches_endpoint(const RecordedRequest& request, const std::string& endpoint) {
  auto space = endpoint.find(' ');
  if (space == std::string::npos) return false;
  if (request.method != endpoint.substr(0, space)) return false;
  std::string path = request.path;
  if (path.rfind("/api", 0) != 0) return false;
  auto got = split_path(path.substr(4));
  auto want = split_path(endpoint.substr(space + 1));
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i] != "{}" && want[i] != got[i]) return false;
  }
  return true;
}

struct FakeService::Inner {
  Options options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;
  std::thread acceptor;

  mutable std::mutex m;
  mutable std::condition_variable cv;  // requests recorded, stop
  bool stopping = false;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, Handler> standing;
  std::map<std::string, std::deque<Reply>> queued;
  std::vector<std::pair<std::string, Handler>> defaults;
  std::set<int> open_fds;
  std::vector<std::thread> workers;
  std::uint64_t accepted = 0;
  std::function<void(const RecordedRequest&)> observer;

  void install_defaults();
  Reply answer(const RecordedRequest& req);
  void serve(int fd, std::uint64_t id);
  bool wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

void FakeService::Inner::install_defaults() {
  auto fixed = [](Reply r) { return [r](const RecordedRequest&) { return r; }; };
  auto counter = std::make_shared<std::atomic<int>>(0);
  defaults = {
      {"POST /time-entries",
       [counter](const RecordedRequest&) {
         return Reply::json(201, {{"id", "entry-" + std::to_string(++*counter)}});
       }},
      {"GET /time-entries", fixed(Reply::json(200, {{"items", nlohmann::json::array()}}))},
      {"PATCH /time-entries/{}",
       [](const RecordedRequest& r) {
         return Reply::json(200, {{"id", r.path.substr(r.path.rfind('/') + 1)}});
       }},
      {"POST /timer/start",
       fixed(Reply::json(
           201, {{"id", "timer-entry-1"}, {"startTime", now_text()}, {"description", ""}}))},
      {"POST /timer/stop", fixed(Reply::json(200, nlohmann::json::object()))},
      {"GET /timer/", fixed(Reply::json(200, nullptr))},
      {"GET /me", fixed(Reply::json(200, {{"user", {{"id", "user-1"}}}}))},
      {"GET /projects", fixed(Reply::json(200, nlohmann::json::array()))},
      {"GET /projects/{}/tasks", fixed(Reply::json(200, nlohmann::json::array()))},
      {"GET /app-usage/settings", fixed(Reply::json(200, {{"settings",
                                                           {{"enabled", true},
                                                            {"collectDomains", false},
                                                            {"collectWindowTitles", false},
                                                            {"collectInputActivity", false}}}}))},
      {"POST /app-usage",
       [](const RecordedRequest& r) {
         std::size_t n = 0;
         try {
           n = r.json().at("items").size();
         } catch (...) {
           return Reply::json(400, {{"error", "bad body"}});
         }
         return Reply::json(200, {{"received", n}, {"inserted", n}, {"duplicates", 0}});
       }},
      {"POST /screenshots/upload", fixed(Reply::json(201, {{"id", "shot-1"}}))},
      {"GET /screenshots/agent-config",
       fixed(Reply::json(200, {{"enabled", false},
                               {"intervalSeconds", 300},
                               {"jpegQuality", 70},
                               {"captureAllMonitors", true},
                               {"onlyWhileTimerRunning", false},
                               {"blur", false},
                               {"excludedApps", nlohmann::json::array()}}))},
  };
}

Reply FakeService::Inner::answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(m);
    for (auto& [endpoint, replies] : queued) {
      if (!replies.empty() && matches_endpoint(req, endpoint)) {
        Reply r = std::move(replies.front());
        replies.pop_front();
        return r;
      }
    }
    for (const auto& [endpoint, h] : standing) {
      if (matches_endpoint(req, endpoint)) {
        handler = h;
        break;
      }
    }
    if (!handler) {
      for (const auto& [endpoint, h] : defaults) {
        if (matches_endpoint(req, endpoint)) {
          handler = h;
          break;
        }
      }
    }
  }
  if (handler) return handler(req);
  return Reply::json(404, {{"error", "not found"}});
}

void FakeService::Inner::serve(int fd, std::uint64_t id) {
  SSL* ssl = nullptr;
  if (tls) {
    ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      std::lock_guard lock(m);
      open_fds.erase(fd);
      ::close(fd);
      return;
    }
  }
  {
    Conn conn(fd, ssl);
    std::string buffer;
    char chunk[16384];
    auto fill = [&]() {
      long n = conn_read(conn, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    bool keep_open = true;
    while (keep_open) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) goto done;
      }
      RecordedRequest req;
      req.connection = id;
      {
        std::string head = buffer.substr(0, head_end);
        buffer.erase(0, head_end + 4);
        auto line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        auto s1 = line.find(' '), s2 = line.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) goto done;
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          auto e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string h = head.substr(pos, e - pos);
          auto colon = h.find(':');
          if (colon != std::string::npos) {
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(lower(h.substr(0, colon)), value);
          }
          pos = e + 2;
        }
      }
      std::string target = req.target;
      if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
        auto slash = target.find('/', target.find("//") + 2);
        target = slash == std::string::npos ? "/" : target.substr(slash);
      }
      auto q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string::npos) req.query = target.substr(q + 1);
      if (auto te = req.header("transfer-encoding");
          te && lower(*te).find("chunked") != std::string::npos) {
        while (true) {
          std::size_t le;
          while ((le = buffer.find("\r\n")) == std::string::npos) {
            if (!fill()) goto done;
          }
          std::size_t size = std::stoul(buffer.substr(0, le), nullptr, 16);
          while (buffer.size() < le + 2 + size + 2) {
            if (!fill()) goto done;
          }
          req.body += buffer.substr(le + 2, size);
          buffer.erase(0, le + 2 + size + 2);
          if (size == 0) break;
        }
      } else if (auto cl = req.header("content-length")) {
        std::size_t size = std::stoul(*cl);
        while (buffer.size() < size) {
          if (!fill()) goto done;
        }
        req.body = buffer.substr(0, size);
        buffer.erase(0, size);
      }
      if (auto c = req.header("connection"); c && lower(*c) == "close") keep_open = false;

      std::function<void(const RecordedRequest&)> watch;
      {
        std::lock_guard lock(m);
        recorded.push_back(req);
        watch = observer;
      }
      cv.notify_all();
      if (watch) watch(req);

      Reply reply = req.method == "CONNECT" ? Reply::status_only(403) : answer(req);
      if (reply.delay.count() > 0 && !wait_or_stop(reply.delay)) goto done;
      switch (reply.kind) {
        case Reply::Kind::Drop:
          goto done;
        case Reply::Kind::Hang: {
          // Until the client hangs up or the server stops.
          while (true) {
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, 50);
            if (r > 0) {
              char c;
              if (::recv(fd, &c, 1, MSG_PEEK) <= 0) goto done;
            }
            std::lock_guard lock(m);
            if (stopping) goto done;
          }
        }
        case Reply::Kind::EndlessBody: {
          std::string head = status_line(reply.status) +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
          if (!conn.write(head)) goto done;
          while (conn.write("1\r\n \r\n")) {
            if (!wait_or_stop(std::chrono::milliseconds(20))) goto done;
          }
          goto done;
        }
        case Reply::Kind::TruncatedBody: {
          std::string out = status_line(reply.status) +
                            "Content-Length: " + std::to_string(reply.body.size() + 1000) +
                            "\r\n\r\n" + reply.body;
          conn.write(out);
          goto done;
        }
        case Reply::Kind::Answer: {
          std::string out = status_line(reply.status);
          for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
          out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
          if (!keep_open) out += "Connection: close\r\n";
          out += "\r\n";
          out += reply.body;
          if (!conn.write(out)) goto done;
          break;
        }
      }
    }
  done:
    if (ssl) SSL_shutdown(ssl);
    std::lock_guard lock(m);
    open_fds.erase(fd);
  }
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : inner_(std::make_shared<Inner>()) {
  inner_->options = options;
  inner_->install_defaults();
  if (options.tls) inner_->tls = make_tls_context();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("fake service: cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  inner_->listen_fd = fd;
  inner_->port = ntohs(addr.sin_port);
  Inner* in = inner_.get();
  in->acceptor = std::thread([in] {
    while (true) {
      int c = ::accept4(in->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(in->m);
      if (in->stopping) {
        ::close(c);
        return;
      }
      std::uint64_t id = ++in->accepted;
      in->open_fds.insert(c);
      in->workers.emplace_back([in, c, id] { in->serve(c, id); });
    }
  });
}

FakeService::~FakeService() {
  Inner* in = inner_.get();
  {
    std::lock_guard lock(in->m);
    in->stopping = true;
    for (int fd : in->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  in->cv.notify_all();
  ::shutdown(in->listen_fd, SHUT_RDWR);
  in->acceptor.join();
  ::close(in->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(in->m);
    workers.swap(in->workers);
  }
  for (auto& t : workers) t.join();
  if (in->tls) SSL_CTX_free(in->tls);
}

std::uint16_t FakeService::port() const { return inner_->port; }
std::string FakeService::origin() const {
  return std::string(inner_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(inner_->port);
}
std::string FakeService::base_url() const { return origin() + "/api"; }

void FakeService::set_reply(const std::string& endpoint, Reply reply) {
  set_handler(endpoint, [reply](const RecordedRequest&) { return reply; });
}
void FakeService::set_handler(const std::string& endpoint, Handler handler) {
  std::lock_guard lock(inner_->m);
  inner_->standing[endpoint] = std::move(handler);
}
void FakeService::push_reply(const std::string& endpoint, Reply reply) {
  std::lock_guard lock(inner_->m);
  inner_->queued[endpoint].push_back(std::move(reply));
}
void FakeService::reset_replies() {
  std::lock_guard lock(inner_->m);
  inner_->standing.clear();
  inner_->queued.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(inner_->m);
  return inner_->recorded;
}
std::vector<RecordedRequest> FakeService::requests_to(const std::string& endpoint) const {
  std::lock_guard lock(inner_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : inner_->recorded) {
    if (matches_endpoint(r, endpoint)) out.push_back(r);
  }
  return out;
}
void FakeService::clear_requests() {
  std::lock_guard lock(inner_->m);
  inner_->recorded.clear();
}
bool FakeService::wait_for_requests(std::size_t n, const std::string& endpoint,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(inner_->m);
  return inner_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : inner_->recorded) {
      if (endpoint.empty() || matches_endpoint(r, endpoint)) ++count;
    }
    return count >= n;
  });
}
std::uint64_t FakeService::connections() const {
  std::lock_guard lock(inner_->m);
  return inner_->accepted;
}
void FakeService::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(inner_->m);
  inner_->observer = std::move(observer);
}

}  // namespace agent::fake
