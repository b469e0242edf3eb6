#include "support/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace agent::test {
namespace {

using json = nlohmann::json;

std::string decode_chunked(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t len = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (len == 0) break;
    out += body.substr(eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    auto p = chars.find(char(c));
    if (p == std::string::npos) continue;
    val = (val << 6) + int(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

// WebKit answers a screenshot with the first frame painted after the request, and a page drawn
// without compositing paints only when something on it changes: a still page would never
// answer. While the picture is taken, a transparent pixel changes on every animation frame, so
// frames keep coming and the picture stays what the user sees.
constexpr const char* kRepaintStart = R"JS(
  var pixel = document.createElement('div');
  pixel.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;' +
                        'background-color:rgba(0,0,0,0)';
  document.documentElement.appendChild(pixel);
  var odd = false;
  var repaint = { pixel: pixel, frame: 0 };
  var tick = function () {
    odd = !odd;
    pixel.style.backgroundColor = odd ? 'rgba(1,0,0,0)' : 'rgba(0,0,0,0)';
    repaint.frame = requestAnimationFrame(tick);
  };
  tick();
  window.__screenshotRepaint = repaint;
)JS";

constexpr const char* kRepaintStop = R"JS(
  var repaint = window.__screenshotRepaint;
  if (repaint) {
    cancelAnimationFrame(repaint.frame);
    repaint.pixel.remove();
    delete window.__screenshotRepaint;
  }
)JS";

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The last `count` lines of a text.
std::string last_lines(const std::string& text, int count) {
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  while (pos > 0 && count > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
    --count;
  }
  return count > 0 ? text : text.substr(pos + 1);
}

struct ProcEntry {
  pid_t pid = 0, ppid = 0, pgrp = 0;
  char state = '?';
  std::string cmdline;
};

// Every process of the driver: its group, and whatever descends from it in another group.
std::vector<ProcEntry> driver_processes(pid_t driver) {
  std::map<pid_t, ProcEntry> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_whole(entry.path() / "stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    ProcEntry p;
    p.pid = pid_t(std::stol(name));
    std::istringstream fields(stat.substr(close_paren + 2));
    fields >> p.state >> p.ppid >> p.pgrp;
    p.cmdline = stat.substr(0, close_paren + 1);
    all[p.pid] = p;
  }
  std::vector<ProcEntry> out;
  for (auto& [pid, p] : all) {
    bool ours = p.pgrp == driver;
    for (pid_t up = p.pid; !ours && up > 1 && all.count(up); up = all[up].ppid) ours = up == driver;
    if (!ours) continue;
    std::string cmdline = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (!cmdline.empty()) p.cmdline = cmdline;
    out.push_back(p);
  }
  return out;
}

}  // namespace

namespace {

// http_request, which also gives up while it waits for the answer once `abandon` names a reason
// (asked about every 100 ms).
HttpAnswer request(int port, const std::string& method, const std::string& path,
                   const std::string& body, std::chrono::milliseconds timeout,
                   const std::function<std::optional<std::string>()>& abandon) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (method != "GET") {
    req += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + (method != "GET" ? body : "");
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
    close(fd);
    throw std::runtime_error("send failed");
  }
  std::string raw;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      close(fd);
      throw std::runtime_error("no answer from 127.0.0.1:" + std::to_string(port) + " to " +
                               method + " " + path);
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, int(std::min<long long>(left.count(), abandon ? 100 : left.count())));
    if (ready == 0) {
      if (abandon) {
        if (auto reason = abandon()) {
          close(fd);
          throw std::runtime_error(*reason);
        }
      }
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      close(fd);
      throw std::runtime_error("poll failed");
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      close(fd);
      throw std::runtime_error("connection to 127.0.0.1:" + std::to_string(port) +
                               " failed during " + method + " " + path);
    }
    if (n == 0) break;
    raw.append(buf, std::size_t(n));
  }
  close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("malformed HTTP answer");
  HttpAnswer a;
  a.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
  std::string head = raw.substr(0, head_end);
  a.body = raw.substr(head_end + 4);
  for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) a.body = decode_chunked(a.body);
  return a;
}

}  // namespace

HttpAnswer http_request(int port, const std::string& method, const std::string& path,
                        const std::string& body, std::chrono::milliseconds timeout) {
  return request(port, method, path, body, timeout, nullptr);
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

WebDriver::WebDriver(const EnvChanges& env) : env_(env) {
  port_ = free_loopback_port();
  driver_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env);
  bool up = wait_until(
      [&] {
        try {
          return http_request(port_, "GET", "/status", "", std::chrono::seconds(2)).status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(10));
  if (!up) throw std::runtime_error("WebKitWebDriver did not start");
}

WebDriver::~WebDriver() {
  try {
    if (!session_.empty()) end_session();
  } catch (const std::exception&) {
  }
  driver_.reset();
}

json WebDriver::command(const std::string& method, const std::string& path, const json& body,
                        std::chrono::milliseconds timeout) {
  // The agent writes its standard error into the driver's pipe: read it as the test goes, so a
  // chatty agent never blocks on a full pipe.
  if (driver_) driver_->err_so_far();
  std::string full = session_.empty() ? path : "/session/" + session_ + path;
  HttpAnswer a = http_request(port_, method, full, method == "GET" ? "" : body.dump(), timeout);
  return answer_value(method, path, a);
}

json WebDriver::answer_value(const std::string& method, const std::string& path,
                             const HttpAnswer& a) {
  json j = json::parse(a.body, nullptr, false);
  if (a.status != 200) {
    std::string msg = j.is_object() && j.contains("value") && j["value"].is_object()
                          ? j["value"].value("message", a.body)
                          : a.body;
    throw std::runtime_error("webdriver " + method + " " + path + ": " + std::to_string(a.status) +
                             " " + msg);
  }
  return j.is_object() && j.contains("value") ? j["value"] : json();
}

void WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) {
  json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  // WebKitWebDriver never answers a session whose browser ended before the driver reached it
  // (a second launch that handed over to a running instance, a crash, a failed start): once the
  // process it launched has ended, waiting longer shows nothing more. The launch is known by a
  // new process of the driver's: the program itself, or a helper it started, which stays in the
  // driver's process group after the program has ended and the driver has reaped it.
  const pid_t driver = driver_->pid();
  std::set<pid_t> before;
  for (const auto& p : driver_processes(driver)) before.insert(p.pid);
  bool launched = false;
  auto abandon = [&]() -> std::optional<std::string> {
    driver_->err_so_far();  // keeps the pipe flowing
    bool live = false, driver_live = false;
    for (const auto& p : driver_processes(driver)) {
      const bool ended = p.state == 'Z' || p.state == 'X';
      if (p.pid == driver) {
        driver_live = !ended;
        continue;
      }
      if (!before.count(p.pid)) launched = true;
      // Only the program itself: its own helpers may outlive it.
      if (p.ppid == driver && !ended) live = true;
    }
    if (!driver_live) return "webdriver POST /session: WebKitWebDriver ended";
    if (launched && !live)
      return "webdriver POST /session: " + binary + " ended before the session started";
    return std::nullopt;
  };
  json v;
  try {
    HttpAnswer a = request(port_, "POST", "/session", caps.dump(), timeout, abandon);
    v = answer_value("POST", "/session", a);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "\n" + failure_context());
  }
  session_ = v.at("sessionId").get<std::string>();
}

std::string WebDriver::driver_stderr() { return driver_ ? driver_->err_so_far() : std::string(); }

std::string WebDriver::failure_context() {
  std::string out = "processes of the driver (pid, state, parent, command):\n";
  if (driver_) {
    for (const auto& p : driver_processes(driver_->pid()))
      out += "  " + std::to_string(p.pid) + " " + p.state + " " + std::to_string(p.ppid) + " " +
             p.cmdline + "\n";
  }
  out += "standard error of the driver and the agent:\n" + driver_stderr() + "\n";
  // The startup log sits beside the data folder: $XDG_DATA_HOME/logs, as the agent resolves it.
  auto var = [&](const std::string& name) -> std::string {
    auto it = env_.find(name);
    if (it != env_.end()) return it->second.value_or("");
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
  std::filesystem::path data = var("XDG_DATA_HOME");
  if (!data.is_absolute()) data = std::filesystem::path(var("HOME")) / ".local/share";
  const std::filesystem::path log = data / "logs/startup.log";
  out += "end of " + log.string() + ":\n" + last_lines(read_whole(log), 40);
  return out;
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  std::string s = session_;
  try {
    command("DELETE", "", json::object(), std::chrono::seconds(10));
  } catch (const std::exception&) {
  }
  session_.clear();
}

std::vector<std::string> WebDriver::window_handles() {
  return command("GET", "/window/handles").get<std::vector<std::string>>();
}

void WebDriver::switch_to(const std::string& handle) {
  command("POST", "/window", {{"handle", handle}});
}

std::string WebDriver::window_with_title(const std::string& title) {
  // A window whose page is still being set up can answer its title with an error (seen under
  // load as a bare 500); such a scan is repeated until every window answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string failure;
    for (const auto& h : window_handles()) {
      try {
        switch_to(h);
        if (command("GET", "/title").get<std::string>() == title) return h;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (failure.empty()) return "";
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

json WebDriver::execute(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriver::execute_async(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

json WebDriver::invoke(const std::string& name, const json& args) {
  return execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.__PELMITRAX__.invoke(arguments[0], arguments[1]).then("
      "  function (v) { done({ ok: v === undefined ? null : v }); },"
      "  function (e) { done({ error: (e && e.message) ? e.message : String(e) }); });",
      json::array({name, args}));
}

std::string WebDriver::screenshot_png() {
  if (execute("return document.visibilityState;") == "hidden")
    throw std::runtime_error("the window is hidden: show it before taking its picture");
  execute(kRepaintStart);
  std::string png;
  try {
    png = base64_decode(command("GET", "/screenshot").get<std::string>());
  } catch (...) {
    try {
      execute(kRepaintStop);
    } catch (const std::exception&) {
      // The screenshot's own failure is the one to report.
    }
    throw;
  }
  execute(kRepaintStop);
  return png;
}

}  // namespace agent::test
