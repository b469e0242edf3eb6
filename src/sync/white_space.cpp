#include "sync/white_space.h"

#include <cstddef>

namespace agent::sync {
namespace {

// Length of the UTF-8 white-space code point at the start (or 0), and likewise at the end.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c0 = b(i);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(i + 1) == 0x80) {
    unsigned c2 = b(i + 2);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (std::size_t n = white_space_at(text, start)) start += n;
  std::size_t end = text.size();
  while (end > start) {
    // Step back over one code point and test it.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    if (white_space_at(text, k) != end - k) break;
    end = k;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace agent::sync
