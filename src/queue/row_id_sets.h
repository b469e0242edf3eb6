// Ids of queue rows kept in memory for the life of the process, per database file and table:
// what the process knows about rows that it cannot (or need not) write into the rows
// themselves. Safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "queue/sqlite.h"

namespace agent::queue {

class RowIdSets {
 public:
  // Adds the ids; answers how many of them were not there yet.
  std::size_t add(const Connection& db, std::string_view table,
                  const std::vector<std::string>& ids);
  void remove(const Connection& db, std::string_view table, const std::vector<std::string>& ids);
  std::set<std::string> ids(const Connection& db, std::string_view table) const;
  std::size_t count(const Connection& db, std::string_view table) const;

 private:
  // Keyed by file as well as table: an id was noted for the rows of that file only.
  static std::string key(const Connection& db, std::string_view table);

  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> sets_;
};

}  // namespace agent::queue
