#include "tracker/excluded_apps.h"

#include "core/utf8.h"

namespace agent::tracker {

bool matches_excluded_app(const std::vector<std::string>& excluded_apps,
                          const std::optional<std::string>& app_name,
                          const std::optional<std::string>& window_title) {
  // Texts come from the probe and the JSON reader, both valid UTF-8; anything else is not
  // compared rather than handed to the Unicode functions.
  std::optional<std::string> app, title;
  if (app_name && utf8::is_valid(*app_name, utf8::Nul::refused)) app = utf8::lower(*app_name);
  if (window_title && utf8::is_valid(*window_title, utf8::Nul::refused))
    title = utf8::lower(*window_title);
  if (!app && !title) return false;
  for (const std::string& entry : excluded_apps) {
    if (!utf8::is_valid(entry, utf8::Nul::refused)) continue;
    const std::string needle = utf8::lower(utf8::trim(entry));
    if (needle.empty()) continue;
    if ((app && app->find(needle) != std::string::npos) ||
        (title && title->find(needle) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace agent::tracker
