#include "queue/row_id_sets.h"

namespace agent::queue {

std::string RowIdSets::key(const Connection& db, std::string_view table) {
  return db.file_name().string() + '\n' + std::string(table);
}

std::size_t RowIdSets::add(const Connection& db, std::string_view table,
                           const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  std::lock_guard lock(mutex_);
  auto& set = sets_[key(db, table)];
  std::size_t added = 0;
  for (const auto& id : ids) added += set.insert(id).second ? 1 : 0;
  return added;
}

void RowIdSets::remove(const Connection& db, std::string_view table,
                       const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = sets_.find(key(db, table));
  if (it == sets_.end()) return;
  for (const auto& id : ids) it->second.erase(id);
  if (it->second.empty()) sets_.erase(it);
}

std::set<std::string> RowIdSets::ids(const Connection& db, std::string_view table) const {
  std::lock_guard lock(mutex_);
  auto it = sets_.find(key(db, table));
  return it == sets_.end() ? std::set<std::string>{} : it->second;
}

std::size_t RowIdSets::count(const Connection& db, std::string_view table) const {
  std::lock_guard lock(mutex_);
  auto it = sets_.find(key(db, table));
  return it == sets_.end() ? 0 : it->second.size();
}

}  // namespace agent::queue
