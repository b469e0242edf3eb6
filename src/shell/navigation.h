// What a window's web view may load: its pages stay the app's own, and links that lead
// elsewhere go to the desktop's handler under the one rule for opening links. Pure rules,
// plus the opener itself, which runs on the main thread.
#pragma once

#include <string>

namespace agent::shell {

// Only web and mail links may leave the app: a page must not be able to start local files
// or arbitrary URI handlers.
bool is_openable_link(const std::string& uri);

// Hands the link to the desktop's default handler. Throws agent::Error for a link that
// is_openable_link refuses ("shell open: only http, https and mailto links can be opened")
// or when the desktop cannot open it.
void open_link(const std::string& uri);

struct NavigationRequest {
  std::string uri;
  bool new_window = false;    // a request for a new window (window.open, target=_blank)
  bool link_clicked = false;  // the load comes from a click on a link
  bool user_gesture = false;  // ... that the user made, not a script
};

enum class NavigationVerdict {
  Load,         // the app's own page: the view loads it
  OpenOutside,  // a link the user clicked: the system browser (or mail client) gets it
  Refuse,       // nothing happens
};

// The app's own pages load in place; a new window is never opened; a user's click on a web
// or mail link goes to the desktop's handler; anything else is refused.
NavigationVerdict navigation_verdict(const NavigationRequest& request);

}  // namespace agent::shell
