// The shell's state behind App, shared by the files that implement it: the GtkApplication,
// what the Builder registered, the windows by label and this launch's invoke key. Members
// are for the main thread unless they say otherwise. Not for use outside src/shell.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "shell/notifications.h"
#include "shell/shell.h"

namespace agent::shell {

struct WindowEntry {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct App::Impl {
  App* self = nullptr;
  GtkApplication* app = nullptr;

  // What the Builder registered; fixed once built, so readable from any thread.
  std::vector<std::string> command_line;
  SecondInstanceCallback second_instance;
  std::vector<std::string> autostart_args;
  bool notifications_enabled = false;
  bool opener_enabled = false;
  SetupHook setup;
  WindowEventHandler window_event;
  InvokeHandler invoke;

  std::atomic<int> exit_code{0};
  bool started = false;
  bool automation = false;
  bool automation_view_given = false;
  std::string invoke_key;
  WebKitWebContext* context = nullptr;  // one reference, held for the program's life
  std::map<std::string, WindowEntry> windows;
  std::int64_t next_listener = 1;
  Notifier notifier;  // any thread

  const AppConfig& config() const { return self->config_; }
  // Throws agent::Error when no window has the label.
  WindowEntry& window(const std::string& label);

  // Defined in web_windows.cpp.
  void setup_web_context();
  void create_window(const WindowSpec& spec);
  // WebKit's callbacks: they never throw.
  void serve(WebKitURISchemeRequest* request);
  void on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_page(WebKitURISchemeRequest* request);
  void route_message(const std::string& label, JSCValue* value, const Respond& respond);
  void emit_all(const std::string& event, const nlohmann::json& payload);
};

}  // namespace agent::shell
