#include "shell/page_serving.h"

#include <sys/random.h>

#include <random>

namespace agent::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string page_key_from_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.empty() || decoded == "/") decoded = "index.html";
  if (decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return decoded;
}

std::string media_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  return "application/octet-stream";
}

bool is_html(std::string_view key) { return ends_with(key, ".html"); }

std::optional<ServedFile> find_page(const PageTable& table, std::string_view request_path) {
  std::string key = page_key_from_path(request_path);
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto body = asset_lookup(table, candidate))
      return ServedFile{candidate, std::move(*body), media_type_for(candidate)};
  }
  return std::nullopt;
}

std::vector<std::uint64_t> fill_style_nonces(std::string& html,
                                             const std::function<std::uint64_t()>& next_nonce) {
  std::vector<std::uint64_t> nonces;
  std::size_t pos = 0;
  while ((pos = html.find(kStyleNoncePlaceholder, pos)) != std::string::npos) {
    std::uint64_t n = next_nonce();
    std::string text = std::to_string(n);
    html.replace(pos, kStyleNoncePlaceholder.size(), text);
    pos += text.size();
    nonces.push_back(n);
  }
  return nonces;
}

std::string page_csp(std::string_view base, const std::vector<PageHash>& hashes,
                     const std::vector<std::uint64_t>& nonces) {
  std::string out;
  std::size_t start = 0;
  while (start < base.size()) {
    std::size_t end = base.find(';', start);
    if (end == std::string_view::npos) end = base.size();
    std::string directive(base.substr(start, end - start));
    std::size_t lead = directive.find_first_not_of(' ');
    std::string name =
        lead == std::string::npos ? "" : directive.substr(lead, directive.find(' ', lead) - lead);
    if (name == "script-src") {
      for (const PageHash& h : hashes)
        if (h.kind == PageHash::Kind::Script) directive += " " + std::string(h.source);
    } else if (name == "style-src") {
      for (const PageHash& h : hashes)
        if (h.kind == PageHash::Kind::Style) directive += " " + std::string(h.source);
      for (std::uint64_t n : nonces) directive += " 'nonce-" + std::to_string(n) + "'";
    }
    if (!out.empty()) out += ";";
    out += directive;
    start = end + 1;
  }
  return out;
}

std::uint64_t random_nonce() {
  std::uint64_t n = 0;
  if (getrandom(&n, sizeof n, 0) == ssize_t(sizeof n)) return n;
  std::random_device rd;
  return (std::uint64_t(rd()) << 32) ^ rd();
}

}  // namespace agent::shell
