// Projects of the paired workspace and tasks of one project, as (id, name) pairs for the main
// page's assignment form. Nothing is cached; the fetches block on the network: worker threads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace agent::service {

struct ListEntry {
  std::string id;
  std::string name;
};

inline constexpr const char* kUnnamedEntry = "(unnamed)";

// An object with a text "id"; a "name" that is not text becomes "(unnamed)". Nothing otherwise.
std::optional<ListEntry> list_entry_from_json(const nlohmann::json& element);

// The entries of an array answer in order; any other answer gives the empty list.
std::vector<ListEntry> list_entries_from_json(const nlohmann::json& answer);

// A compact array of {"id", "name"} objects.
nlohmann::ordered_json list_entries_to_json(const std::vector<ListEntry>& entries);

// Authenticated GET of `path` (beginning with "/"). Throws agent::Error with the page's text,
// which names the path alone, never the base URL.
std::vector<ListEntry> fetch_list_entries(const std::string& path);

// The path of a project's tasks; the id goes in as one encoded path segment. Throws
// agent::Error for "." and "..", which would leave the project's path.
std::string project_tasks_path(const std::string& project_id);

// GET /projects as a JSON array of {"id", "name"}.
nlohmann::ordered_json cmd_list_projects();

// GET /projects/{project id}/tasks as a JSON array of {"id", "name"}.
nlohmann::ordered_json cmd_list_tasks(const std::string& project_id);

}  // namespace agent::service
