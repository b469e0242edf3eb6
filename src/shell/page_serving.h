// How the shell turns a request of its page scheme into an answer: key forming with its
// fallbacks, media types, and the content-security policy with digests and style nonces.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_table.h"

namespace agent::shell {

// The placeholder a page puts where the shell writes a fresh style nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELMITRAX_STYLE_NONCE__";

// The table key for a request path: trailing "/" dropped, percent escapes decoded, an empty
// path standing for "index.html", and one leading "/".
std::string page_key_from_path(std::string_view path);

struct ServedFile {
  std::string key;  // the entry actually served
  std::vector<std::uint8_t> body;
  std::string media_type;
};

// The key itself, then key + ".html", key + "/index.html", then "/index.html".
std::optional<ServedFile> find_page(const PageTable& table, std::string_view request_path);

std::string media_type_for(std::string_view key);

bool is_html(std::string_view key);

// Replaces every placeholder with a fresh number from `next_nonce` (one per occurrence) and
// returns the numbers in order.
std::vector<std::uint64_t> fill_style_nonces(std::string& html,
                                             const std::function<std::uint64_t()>& next_nonce);

// The policy with the script digests added to script-src and the nonces to style-src.
std::string page_csp(std::string_view base, const std::vector<PageHash>& hashes,
                     const std::vector<std::uint64_t>& nonces);

// A random 64-bit number from the system's entropy source.
std::uint64_t random_nonce();

}  // namespace agent::shell
