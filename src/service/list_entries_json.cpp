#include "service/list_entries.h"

namespace agent::service {

std::optional<ListEntry> list_entry_from_json(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  auto name = element.find("name");
  return ListEntry{id->get<std::string>(), name != element.end() && name->is_string()
                                               ? name->get<std::string>()
                                               : std::string(kUnnamedEntry)};
}

std::vector<ListEntry> list_entries_from_json(const nlohmann::json& answer) {
  std::vector<ListEntry> entries;
  if (!answer.is_array()) return entries;
  entries.reserve(answer.size());
  for (const auto& element : answer) {
    if (auto entry = list_entry_from_json(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

nlohmann::ordered_json list_entries_to_json(const std::vector<ListEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = entry.id;
    item["name"] = entry.name;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace agent::service
