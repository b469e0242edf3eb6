// One-value reads of a real agent.db for test assertions. Header only: its users already link
// agent_queue.
#pragma once

#include <cstdint>
#include <string>

#include "queue/sqlite.h"

namespace agent::test {

// The first column of the first row as an integer; 0 when there is no row or it is NULL.
inline std::int64_t scalar(queue::Connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  st.step();
  return st.column_int64(0);
}

// The first column of the first row as text; "<null>" for NULL and "<no row>" when there is
// none, so an assertion's failure tells them apart from a stored string.
inline std::string text(queue::Connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st.step()) return "<no row>";
  return st.is_null(0) ? "<null>" : st.column_text(0);
}

}  // namespace agent::test
