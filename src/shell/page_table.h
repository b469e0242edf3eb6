// The four UI files compiled into the program as brotli streams keyed by path, with the
// content-security digests of their scripts. Read-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace agent::shell {

struct PageHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view source;  // "'sha256-<base64>'"
};

struct PageEntry {
  std::string_view key;                   // "/index.html": a leading "/", compared byte for byte
  std::span<const unsigned char> stream;  // one raw brotli stream
};

struct PageHashes {
  std::string_view key;
  std::span<const PageHash> hashes;
};

struct PageTable {
  std::span<const PageEntry> entries;
  std::span<const PageHash> global_script_hashes;  // apply to every HTML page
  std::span<const PageHashes> page_script_hashes;  // apply to one page each
};

// The table built from ui/ when the program was built.
const PageTable& embedded_page_table();

// The decompressed file for exactly this key; nothing for an unknown key or a stream that
// does not decode completely. Decompresses anew on every call.
std::optional<std::vector<std::uint8_t>> asset_lookup(const PageTable& table, std::string_view key);

// The global digests first, then the page's own.
std::vector<PageHash> script_hashes_for_page(const PageTable& table, std::string_view key);

}  // namespace agent::shell
