// URL texts of the service API: the base-plus-path rule, the encoding of ids spliced into a
// path, and a URL parser that follows the WHATWG URL Standard for the parts the agent uses
// (http and https with host, port, path, query). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::api {

// The base with every trailing '/' removed, then the path unchanged. Paths begin with '/'.
std::string api_url(std::string_view base, std::string_view path);

// One id as a single path segment: every byte outside the unreserved characters
// (A-Z a-z 0-9 - . _ ~) percent-encoded, so "/", "?", "#" and "%" cannot change the endpoint
// and a blank travels as "%20". Throws agent::Error for "." and "..", which a URL parser
// would take as dot segments.
std::string path_segment(std::string_view id);

struct ParsedUrl {
  std::string scheme;     // lower case, without ':'
  bool has_host = false;  // true for http and https (a parsed special URL always has one)
  std::string host;       // serialized host: lower-case domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  std::string path_and_query;         // "/a/b?x=1" (http and https only)
  std::string serialized;             // the whole URL as the Standard writes it
  std::string without_fragment;       // what goes on the wire
};

// Parses an absolute URL text. Nothing when it does not parse (no scheme, an empty or
// invalid host, a bad port). Schemes other than http and https parse with has_host false and
// `serialized` set, so callers can tell "does not parse" from "not usable".
std::optional<ParsedUrl> parse_url(std::string_view input);

}  // namespace agent::api
