#include "tracker/excluded_apps.h"

#include <glib.h>

#include <memory>

namespace agent::tracker {
namespace {

// Unicode White_Space: the separators (Zs, Zl, Zp) plus the controls tab to carriage return
// and next line.
bool is_white_space(gunichar c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string trim(const std::string& s) {
  const char* begin = s.c_str();
  const char* end = begin + s.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::string lower(const std::string& s) {
  std::unique_ptr<gchar, decltype(&g_free)> out(
      g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), g_free);
  return out ? std::string(out.get()) : std::string();
}

bool valid_utf8(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

}  // namespace

bool matches_excluded_app(const std::vector<std::string>& excluded_apps,
                          const std::optional<std::string>& app_name,
                          const std::optional<std::string>& window_title) {
  // Texts come from the probe and the JSON reader, both valid UTF-8; anything else is not
  // compared rather than handed to the Unicode functions.
  std::optional<std::string> app, title;
  if (app_name && valid_utf8(*app_name)) app = lower(*app_name);
  if (window_title && valid_utf8(*window_title)) title = lower(*window_title);
  if (!app && !title) return false;
  for (const std::string& entry : excluded_apps) {
    if (!valid_utf8(entry)) continue;
    const std::string needle = lower(trim(entry));
    if (needle.empty()) continue;
    if ((app && app->find(needle) != std::string::npos) ||
        (title && title->find(needle) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace agent::tracker
