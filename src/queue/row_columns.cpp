#include "queue/row_columns.h"

#include <limits>

#include "core/error.h"

namespace agent::queue {
namespace {

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

[[noreturn]] void wrong_type(const Statement& row, int index, const char* name,
                             const char* wanted) {
  throw Error(std::string("column ") + name + ": expected " + wanted + ", found " +
              storage_class(row.column_type(index)));
}
}  // namespace

std::string text_column(const Statement& row, int index, const char* name) {
  if (row.column_type(index) != SQLITE_TEXT) wrong_type(row, index, name, "TEXT");
  return row.column_text(index);
}

std::optional<std::string> optional_text_column(const Statement& row, int index, const char* name) {
  if (row.is_null(index)) return std::nullopt;
  return text_column(row, index, name);
}

std::int64_t integer_column(const Statement& row, int index, const char* name) {
  if (row.column_type(index) != SQLITE_INTEGER) wrong_type(row, index, name, "INTEGER");
  return row.column_int64(index);
}

std::optional<std::int64_t> optional_integer_column(const Statement& row, int index,
                                                    const char* name) {
  if (row.is_null(index)) return std::nullopt;
  return integer_column(row, index, name);
}

time_text::TimePoint unix_time_column(const Statement& row, int index, const char* name) {
  std::int64_t seconds = integer_column(row, index, name);
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return time_text::Clock::now();
  return time_text::from_unix_seconds(seconds);
}

}  // namespace agent::queue
