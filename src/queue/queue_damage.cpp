#include "queue/queue_damage.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "core/error.h"
#include "core/log.h"
#include "queue/row_id_sets.h"

namespace agent::queue {
namespace {

// Set-aside ids, in memory only, so the stored rows keep their format and a restart tries them
// once more.
RowIdSets& set_aside() {
  static RowIdSets sets;
  return sets;
}

// The row's id as the reader would see it; an id of the wrong class is still named.
std::string row_key(const Statement& row) {
  switch (row.column_type(0)) {
    case SQLITE_TEXT:
      return row.column_text(0);
    case SQLITE_INTEGER:
      return "(INTEGER) " + std::to_string(row.column_int64(0));
    case SQLITE_FLOAT:
      return "(REAL) " + row.column_text(0);
    case SQLITE_BLOB:
      return "(BLOB) " + row.column_text(0);
    default:
      return "(NULL)";
  }
}

}  // namespace

bool is_damage_code(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string describe_queue_failure(const Connection& db, const std::exception& e) {
  auto* sqlite = dynamic_cast<const SqliteError*>(&e);
  if (!sqlite || !is_damage_code(sqlite->code())) return e.what();
  std::string name = db.file_name().filename().string();
  return fmt::format("the queue database {} is damaged ({})", name.empty() ? "agent.db" : name,
                     e.what());
}

void for_each_readable_row(Connection& db, std::string_view select_sql,
                           const std::string& workspace_id, std::int64_t limit,
                           std::string_view table, const std::string& context,
                           const std::function<void(const Statement&)>& read_one) {
  std::set<std::string> aside = set_aside().ids(db, table);
  std::optional<Statement> st;
  try {
    st.emplace(db.prepare(select_sql));
    st->bind(1, workspace_id);
    // No limit in the query: rows set aside, old or found now, must not take the place of good
    // ones. The workspace index gives the order, so stepping stops after `limit` good rows
    // without reading the rest.
    st->bind(2, std::int64_t{-1});
  } catch (const SqliteError& e) {
    if (is_damage_code(e.code()))
      rethrow_with_context(context + ": " + describe_queue_failure(db, e));
    throw;
  }

  std::int64_t read = 0;
  while (read < limit) {
    bool more = false;
    try {
      more = st->step();
    } catch (const std::exception& e) {
      rethrow_with_context(context + ": " + describe_queue_failure(db, e));
    }
    if (!more) break;
    std::string id = row_key(*st);
    if (aside.count(id)) continue;
    try {
      read_one(*st);
      ++read;
    } catch (const Error& e) {
      // Retrying it would fail the same way on every tick, ahead of every good row.
      aside.insert(id);
      if (set_aside().add(db, table, {id}) > 0)
        log::warn(log::kSyncTarget, "setting aside unreadable {} row {}: {}", table, id, e.what());
    }
  }
}

std::size_t set_aside_count(const Connection& db, std::string_view table) {
  return set_aside().count(db, table);
}

}  // namespace agent::queue
