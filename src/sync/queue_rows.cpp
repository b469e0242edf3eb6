#include "sync/queue_rows.h"

#include <limits>

#include "core/error.h"

namespace agent::sync {
namespace {

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

[[noreturn]] void wrong_type(const queue::Statement& row, int index, const char* name, const char* wanted) {
  throw Error(std::string("column ") + name + ": expected " + wanted + ", found " +
              storage_class(row.column_type(index)));
}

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

std::string text_column(const queue::Statement& row, int index, const char* name) {
  if (row.column_type(index) != SQLITE_TEXT) wrong_type(row, index, name, "TEXT");
  return row.column_text(index);
}

std::optional<std::string> optional_text_column(const queue::Statement& row, int index, const char* name) {
  if (row.is_null(index)) return std::nullopt;
  return text_column(row, index, name);
}

std::int64_t integer_column(const queue::Statement& row, int index, const char* name) {
  if (row.column_type(index) != SQLITE_INTEGER) wrong_type(row, index, name, "INTEGER");
  return row.column_int64(index);
}

std::optional<std::int64_t> optional_integer_column(const queue::Statement& row, int index, const char* name) {
  if (row.is_null(index)) return std::nullopt;
  return integer_column(row, index, name);
}

time_text::TimePoint unix_time_column(const queue::Statement& row, int index, const char* name) {
  std::int64_t seconds = integer_column(row, index, name);
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return time_text::Clock::now();
  return time_text::from_unix_seconds(seconds);
}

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
