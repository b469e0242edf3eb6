#include "shell/navigation.h"

#include <gio/gio.h>

#include "core/error.h"
#include "core/gerror.h"
#include "shell/bridge.h"

namespace agent::shell {

bool is_openable_link(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  std::string s = scheme ? scheme : "";
  g_free(scheme);
  return s == "http" || s == "https" || s == "mailto";
}

void open_link(const std::string& uri) {
  if (!is_openable_link(uri))
    throw Error("shell open: only http, https and mailto links can be opened");
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
    throw_gerror(err, "failed to open link");
}

NavigationVerdict navigation_verdict(const NavigationRequest& request) {
  if (!request.new_window && is_app_page(request.uri)) return NavigationVerdict::Load;
  if (request.link_clicked && request.user_gesture && is_openable_link(request.uri))
    return NavigationVerdict::OpenOutside;
  return NavigationVerdict::Refuse;
}

}  // namespace agent::shell
