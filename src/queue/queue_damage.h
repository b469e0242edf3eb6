// Reading a batch of queue rows without letting one bad row or a damaged file stall the queue.
// A row that breaks the reading rules is set aside for the life of the process (its id is kept
// in memory, the stored row stays as it is) and the rows after it are read; a SQLite failure
// that means the file is damaged is named so that the user knows what to do. Under the
// LocalBuffer lock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "queue/sqlite.h"

namespace agent::queue {

// True for SQLite result codes that mean the database file itself is damaged.
bool is_damage_code(int code);

// For a SqliteError whose code means damage: "the queue database agent.db is damaged
// (database disk image is malformed)" with the file's name and SQLite's message; otherwise the
// error's own message.
std::string describe_queue_failure(const Connection& db, const std::exception& e);

// Runs select_sql (?1 = workspace_id, ?2 = its row limit, bound as none) and hands each
// readable row to read_one until `limit` rows were read, so rows set aside never crowd the good
// ones out of a batch. Rows set aside earlier are skipped; a row whose read_one throws is set
// aside with one warn line naming its id. A failure of the query itself ends the
// read with "{context}: {what failed}", damage described as above; a damaged schema found by
// the prepare likewise; other prepare or bind failures pass unchanged.
void for_each_readable_row(Connection& db, std::string_view select_sql,
                           const std::string& workspace_id, std::int64_t limit,
                           std::string_view table, const std::string& context,
                           const std::function<void(const Statement&)>& read_one);

template <typename Read>
auto read_queue_batch(Connection& db, std::string_view select_sql, const std::string& workspace_id,
                      std::int64_t limit, std::string_view table, const std::string& context,
                      Read read) {
  std::vector<decltype(read(std::declval<const Statement&>()))> rows;
  for_each_readable_row(db, select_sql, workspace_id, limit, table, context,
                        [&](const Statement& row) { rows.push_back(read(row)); });
  return rows;
}

// How many rows of `table` in this database file this process has set aside.
std::size_t set_aside_count(const Connection& db, std::string_view table);

}  // namespace agent::queue
