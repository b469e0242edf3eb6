// The web side of the shell's windows: the web context with the page scheme and automation,
// serving the embedded pages under their policy, building each window with its view and
// bridge, the one rule for loads, and routing a page's calls. Main thread only.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "core/boundary.h"
#include "core/error.h"
#include "shell/app_impl.h"
#include "shell/bridge.h"
#include "shell/command_not_found.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/page_serving.h"
#include "shell/shell_commands.h"

namespace agent::shell {
namespace {

using json = nlohmann::json;

constexpr double kMemoryPressurePollSeconds = 300;

// One pending page call, answered once on the main thread. The answer goes back as text,
// never as a JavaScript value: a value must be made in a JavaScript context, and holding on to
// the one a message came in made an answer drop it last once WebKit had let go of it (after
// ten idle seconds), tearing that engine down from here, which crashed the agent. Answering
// lets go of the WebKit reply there and then: a finished command's closure may still hold the
// PageReply on a worker thread, and must hold nothing of WebKit's. Made with
// make_main_thread_shared, so even an unanswered PageReply is destroyed on the main thread.
struct PageReply {
  WebKitScriptMessageReply* reply;
  explicit PageReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() { release(); }
  void release() {
    if (!reply) return;
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }
  void answer(bool ok, const nlohmann::ordered_json& value) {
    if (!reply) return;
    // The reply's message channel carries text only; the page's bridge reads the body there.
    webkit_script_message_reply_return_error_message(reply, reply_body(ok, value).c_str());
    release();
  }
};

// The responder for one call: answers at once on the main thread, and from any other thread
// by posting the answer there.
Respond responder_for(std::shared_ptr<PageReply> reply) {
  return [reply = std::move(reply)](bool ok, nlohmann::ordered_json value) {
    if (on_main_thread()) {
      reply->answer(ok, value);
      return;
    }
    post_to_main([reply, ok, value = std::move(value)] { reply->answer(ok, value); });
  };
}

// Every load a view is asked to make, its own pages' links and scripts, a dropped link or
// file and new-window requests alike, goes through one rule (navigation_verdict).
gboolean decide_load(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's own handling
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest request;
  request.uri = uri ? uri : "";
  request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  request.link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.user_gesture = webkit_navigation_action_is_user_gesture(action);
  switch (navigation_verdict(request)) {
    case NavigationVerdict::Load:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::OpenOutside:
      webkit_policy_decision_ignore(decision);
      try {
        open_link(request.uri);
      } catch (const std::exception&) {
        // The click simply does nothing, as it would with no browser installed.
      }
      break;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  gboolean handled = FALSE;
  if (!guard_boundary("a load decision", [&] { handled = decide_load(decision, type); })) {
    // Undecided loads are refused: only the rule may let one through.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return handled;
}

// What a window's signal handlers need: their shell and the window's label.
struct WindowContext {
  App::Impl* impl;
  std::string label;
};

void delete_window_context(gpointer data, GClosure*) { delete static_cast<WindowContext*>(data); }

}  // namespace

void App::Impl::setup_web_context() {
  // WebKit's memory-pressure watch reads /proc/self/smaps in the web and network processes
  // every 30 s by default, kernel time spent on an idle machine to guard two small pages. A
  // slower poll keeps the watch (and its kill threshold) at a tenth of the cost. The network
  // process's settings must be set before it starts; the web process's come with the context.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPressurePollSeconds);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  // The context the default one would be, plus the settings, which are fixed at construction.
  context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  // Two small local pages: no page cache or large memory caches are worth their memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);
  webkit_web_context_register_uri_scheme(
      context, kPageScheme,
      +[](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<App::Impl*>(data)->serve(request);
      },
      this, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, kProductName);
          webkit_application_info_set_version(info, 0, 1, 0);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             auto* impl = static_cast<App::Impl*>(d);
                             if (impl->automation_view_given) return nullptr;
                             auto it = impl->windows.find("main");
                             if (it == impl->windows.end()) return nullptr;
                             impl->automation_view_given = true;
                             return it->second.view;
                           }),
                           data);
        }),
        this);
  }
}

void App::Impl::serve(WebKitURISchemeRequest* request) {
  // Called by WebKit: a failure to serve is the page's load error, never the agent's end.
  try {
    serve_page(request);
  } catch (const std::exception& e) {
    log_boundary_failure("serving a page", std::current_exception());
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", e.what());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  } catch (...) {
    log_boundary_failure("serving a page", std::current_exception());
    GError* err =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  }
}

void App::Impl::serve_page(WebKitURISchemeRequest* request) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const PageTable& pages = config().pages ? *config().pages : embedded_page_table();
  auto file = find_page(pages, path ? path : "");
  if (!file) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  std::string csp;
  GBytes* bytes;
  if (is_html(file->key)) {
    std::string html(file->body.begin(), file->body.end());
    auto nonces = fill_style_nonces(html, random_nonce);
    csp = page_csp(config().csp, script_hashes_for_page(pages, file->key), nonces);
    bytes = g_bytes_new(html.data(), html.size());
  } else {
    bytes = g_bytes_new(file->body.data(), file->body.size());
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, file->media_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->media_type.c_str());
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void App::Impl::create_window(const WindowSpec& spec) {
  if (windows.count(spec.label)) throw Error("a window labelled " + spec.label + " already exists");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"pelmitrax://localhost/*", nullptr};
  std::string script = bridge_script(invoke_key);
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kBridgeHandler,
                                                                         nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect_data(
      ucm, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* c = static_cast<WindowContext*>(data);
        guard_boundary("a page call", [&] { c->impl->on_message(c->label, value, reply); });
        return TRUE;
      }),
      new WindowContext{this, spec.label}, delete_window_context, GConnectFlags(0));

  // Later windows share the first one's web process: the pages are tiny and one process
  // less is about 100 MiB less resident memory.
  WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second.view;
  auto* view = WEBKIT_WEB_VIEW(
      related
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, automation ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // Two small pages gain nothing from GL compositing; without a GPU it means software GL
  // buffers and a composite of every repaint (about 60 MiB more in the web process).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_application(GTK_WINDOW(win), app);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
  GdkGeometry geo{};
  int hints = 0;
  if (spec.min_width || spec.min_height) {
    geo.min_width = spec.min_width.value_or(0);
    geo.min_height = spec.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    geo.max_width = spec.max_width.value_or(G_MAXINT);
    geo.max_height = spec.max_height.value_or(G_MAXINT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GdkWindowHints(hints));
  gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), spec.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(win), spec.focus);
  gtk_window_set_deletable(GTK_WINDOW(win), spec.closable);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(win), *spec.x, *spec.y);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect_data(
      win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* c = static_cast<WindowContext*>(data);
        if (!c->impl->window_event) return FALSE;
        WindowEvent ev;
        guard_boundary("a window's close request",
                       [&] { c->impl->window_event(*c->impl->self, c->label, ev); });
        return ev.close_prevented ? TRUE : FALSE;
      }),
      new WindowContext{this, spec.label}, delete_window_context, GConnectFlags(0));

  windows[spec.label] = WindowEntry{spec, win, view};
  std::string uri = std::string(kPageScheme) + "://" + kPageHost + "/" + spec.url;
  webkit_web_view_load_uri(view, uri.c_str());
  if (spec.visible) gtk_widget_show(win);
}

void App::Impl::on_message(const std::string& label, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply) {
  Respond respond = responder_for(make_main_thread_shared<PageReply>(raw_reply));
  // Whatever goes wrong on the way, the page's call is answered (a reply answers once; a
  // later answer is dropped).
  try {
    route_message(label, value, respond);
  } catch (const std::exception& e) {
    log_boundary_failure("a page call", std::current_exception());
    respond(false, std::string(e.what()));
  }
}

void App::Impl::route_message(const std::string& label, JSCValue* value, const Respond& respond) {
  json message;
  if (gchar* text = jsc_value_to_json(value, 0)) {
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  auto it = windows.find(label);
  std::string uri;
  if (it != windows.end()) {
    const gchar* u = webkit_web_view_get_uri(it->second.view);
    uri = u ? u : "";
  }
  Admission a = admit_call(message, invoke_key, uri, label, config().command_permissions);
  switch (a.route) {
    case Admission::Route::Refused:
      respond(false, a.error);
      return;
    case Admission::Route::Shell:
      run_shell_command(*this, a.call.name, label, a.call.args, respond);
      return;
    case Admission::Route::Program:
      break;
  }
  bool handled = invoke && invoke(a.call.name, a.call.args, label, respond);
  if (!handled) respond(false, command_not_found_text(a.call.name));
}

void App::Impl::emit_all(const std::string& event, const json& payload) {
  std::string js =
      fmt::format("window.__PELMITRAX_DISPATCH__ && window.__PELMITRAX_DISPATCH__({}, {});",
                  json(event).dump(), payload.dump());
  for (auto& [label, w] : windows) {
    webkit_web_view_evaluate_javascript(w.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

}  // namespace agent::shell
