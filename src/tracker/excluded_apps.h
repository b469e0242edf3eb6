// The settings' list of applications never photographed, matched against a window sample.
// Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent::tracker {

// True when a trimmed, lower-cased, non-empty entry occurs in the lower-cased application
// name or window title. Lower-casing and trimming follow Unicode.
bool matches_excluded_app(const std::vector<std::string>& excluded_apps,
                          const std::optional<std::string>& app_name,
                          const std::optional<std::string>& window_title);

}  // namespace agent::tracker
