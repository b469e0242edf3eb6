#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "core/error.h"
#include "core/gerror.h"
#include "core/log.h"
#include "core/runtime.h"
#include "shell/autostart.h"
#include "shell/bridge.h"
#include "shell/command_not_found.h"
#include "shell/main_thread.h"
#include "shell/navigation.h"
#include "shell/page_serving.h"
#include "shell/tray.h"

namespace agent::shell {
namespace {

std::vector<std::string> g_args;
std::vector<std::string> g_argv_full;

using json = nlohmann::json;

// One pending page call, answered once on the main thread. Answering lets go of the WebKit
// objects there and then: a finished command's closure may still hold the Reply on a worker
// thread, and must hold nothing of WebKit's. Made with make_main_thread_shared, so even an
// unanswered Reply is destroyed on the main thread.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { release(); }
  void release() {
    if (!reply) return;
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }
  void answer(bool ok, const nlohmann::ordered_json& value) {
    if (!reply) return;
    std::string text = reply_body(ok, value);
    JSCValue* v = jsc_value_new_from_json(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    release();
  }
};

std::string arg_text(const json& args, const char* key, const std::string& fallback = "") {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw Error(fmt::format("invalid args: `{}` must be a text", key));
  return it->get<std::string>();
}

}  // namespace

void set_process_args(int argc, char** argv) {
  g_argv_full.assign(argv, argv + argc);
  g_args.assign(argc > 1 ? argv + 1 : argv + argc, argv + argc);
}

const std::vector<std::string>& process_args() { return g_args; }

bool automation_requested(const std::vector<std::string>& args, const char* env_value) {
  if (!env_value || std::string(env_value) != "1") return false;
  for (const auto& a : args)
    if (a == kAutomationArg) return true;
  return false;
}

struct WindowEntry {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct App::Impl {
  App* self = nullptr;
  GtkApplication* app = nullptr;
  Builder builder;
  std::atomic<int> exit_code{0};
  bool started = false;
  bool automation = false;
  bool automation_view_given = false;
  std::string invoke_key;
  WebKitWebContext* context = nullptr;
  std::map<std::string, WindowEntry> windows;
  std::int64_t next_listener = 1;
  std::mutex notify_mutex;
  bool notify_ready = false;

  WindowEntry& window(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) throw Error("window not found: " + label);
    return it->second;
  }
  void setup_web_context();
  void create_window(const WindowSpec& spec);
  void serve(WebKitURISchemeRequest* request);
  void on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_command(const std::string& key, const std::string& label, const json& args,
                         const std::shared_ptr<Reply>& reply);
  json window_query(const std::string& key, WindowEntry& w);
  void emit_all(const std::string& event, const json& payload);
  void start_dragging(WindowEntry& w);
};

namespace {

// Every load a view is asked to make, its own pages' links and scripts, a dropped link or
// file and new-window requests alike, goes through one rule (navigation_verdict).
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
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

struct MessageContext {
  App::Impl* impl;
  std::string label;
};

}  // namespace

void App::Impl::setup_web_context() {
  context = webkit_web_context_get_default();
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
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  const PageTable& pages = self->config_.pages ? *self->config_.pages : embedded_page_table();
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
    csp = page_csp(self->config_.csp, script_hashes_for_page(pages, file->key), nonces);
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
  auto* mc = new MessageContext{this, spec.label};
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect_data(
      ucm, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* c = static_cast<MessageContext*>(data);
        c->impl->on_message(c->label, value, reply);
        return TRUE;
      }),
      mc, +[](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
      GConnectFlags(0));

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

  auto* label_copy = new std::string(spec.label);
  g_signal_connect_data(
      win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* l = static_cast<std::string*>(data);
        App::Impl* impl = nullptr;
        // The window's App is found through the application's data slot.
        impl = static_cast<App::Impl*>(
            g_object_get_data(G_OBJECT(g_application_get_default()), "pelmitrax-impl"));
        if (!impl || !impl->builder.window_event_) return FALSE;
        WindowEvent ev;
        impl->builder.window_event_(*impl->self, *l, ev);
        return ev.close_prevented ? TRUE : FALSE;
      }),
      label_copy, +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
      GConnectFlags(0));

  windows[spec.label] = WindowEntry{spec, win, view};
  std::string uri = std::string(kPageScheme) + "://" + kPageHost + "/" + spec.url;
  webkit_web_view_load_uri(view, uri.c_str());
  if (spec.visible) gtk_widget_show(win);
}

void App::Impl::on_message(const std::string& label, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply) {
  auto reply = make_main_thread_shared<Reply>(raw_reply, jsc_value_get_context(value));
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
  Admission a = admit_call(message, invoke_key, uri, label, self->config_.command_permissions);
  switch (a.route) {
    case Admission::Route::Refused:
      reply->answer(false, a.error);
      return;
    case Admission::Route::Shell:
      try {
        run_shell_command(a.shell_key, label, a.call.args, reply);
      } catch (const std::exception& e) {
        reply->answer(false, std::string(e.what()));
      }
      return;
    case Admission::Route::Program:
      break;
  }
  commands::CommandRequest req;
  req.name = a.call.name;
  req.args = a.call.args;
  req.window = label;
  req.state = self->state_;
  req.app = self;
  req.respond = [reply](commands::CommandOutcome outcome) {
    post_to_main(
        [reply, outcome = std::move(outcome)] { reply->answer(outcome.ok, outcome.value); });
  };
  bool handled = builder.invoke_ && builder.invoke_(std::move(req));
  if (!handled) reply->answer(false, command_not_found_text(a.call.name));
}

json App::Impl::window_query(const std::string& key, WindowEntry& w) {
  GtkWindow* win = GTK_WINDOW(w.window);
  if (key == "window:is_visible") return bool(gtk_widget_get_visible(w.window));
  if (key == "window:is_focused") return bool(gtk_window_is_active(win));
  if (key == "window:is_decorated") return bool(gtk_window_get_decorated(win));
  if (key == "window:is_resizable") return bool(gtk_window_get_resizable(win));
  if (key == "window:is_always_on_top") return w.spec.always_on_top;
  if (key == "window:is_skip_taskbar") return bool(gtk_window_get_skip_taskbar_hint(win));
  if (key == "window:is_maximizable") return w.spec.maximizable;
  if (key == "window:is_minimizable") return w.spec.minimizable;
  if (key == "window:is_closable") return bool(gtk_window_get_deletable(win));
  if (key == "window:title") return std::string(gtk_window_get_title(win));
  if (key == "window:scale_factor") return gtk_widget_get_scale_factor(w.window);
  if (key == "window:inner_size" || key == "window:outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return {{"width", width}, {"height", height}};
  }
  if (key == "window:inner_position" || key == "window:outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return {{"x", x}, {"y", y}};
  }
  if (key == "window:min_size") {
    if (!w.spec.min_width) return nullptr;
    return {{"width", *w.spec.min_width}, {"height", *w.spec.min_height}};
  }
  if (key == "window:max_size") {
    if (!w.spec.max_width) return nullptr;
    return {{"width", *w.spec.max_width}, {"height", *w.spec.max_height}};
  }
  throw Error(command_not_found_text("plugin:" + key.substr(0, key.find(':')) + "|" +
                                     key.substr(key.find(':') + 1)));
}

void App::Impl::start_dragging(WindowEntry& w) {
  // A hidden window has nothing on screen to move.
  if (!gtk_widget_get_realized(w.window) || !gtk_widget_get_visible(w.window)) return;
  GdkDisplay* display = gtk_widget_get_display(w.window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
}

void App::Impl::run_shell_command(const std::string& key, const std::string& label,
                                  const json& args, const std::shared_ptr<Reply>& reply) {
  const std::string group = key.substr(0, key.find(':'));
  const std::string cmd = key.substr(key.find(':') + 1);
  auto answer_on_worker = [reply](std::function<json()> work) {
    rt::WorkerPool::shared().spawn([reply, work = std::move(work)] {
      bool ok = true;
      json value;
      try {
        value = work();
      } catch (const std::exception& e) {
        ok = false;
        value = std::string(e.what());
      }
      post_to_main([reply, ok, value] { reply->answer(ok, value); });
    });
  };

  if (group == "event") {
    if (cmd == "listen") {
      if (arg_text(args, "event").empty()) throw Error("invalid args: `event` must be a text");
      reply->answer(true, next_listener++);
      return;
    }
    if (cmd == "unlisten") {
      reply->answer(true, nullptr);
      return;
    }
    if (cmd == "emit") {
      std::string event = arg_text(args, "event");
      if (event.empty()) throw Error("invalid args: `event` must be a text");
      emit_all(event, args.value("payload", json(nullptr)));
      reply->answer(true, nullptr);
      return;
    }
  } else if (group == "window") {
    WindowEntry& w = window(arg_text(args, "label", label));
    if (cmd == "show") {
      gtk_widget_show(w.window);
    } else if (cmd == "hide") {
      gtk_widget_hide(w.window);
    } else if (cmd == "close") {
      gtk_window_close(GTK_WINDOW(w.window));
    } else if (cmd == "set_focus") {
      gtk_window_present(GTK_WINDOW(w.window));
    } else if (cmd == "start_dragging") {
      start_dragging(w);
    } else if (cmd == "get_all_windows") {
      json labels = json::array();
      for (auto& [l, _] : windows) labels.push_back(l);
      reply->answer(true, labels);
      return;
    } else {
      reply->answer(true, window_query(key, w));
      return;
    }
    reply->answer(true, nullptr);
    return;
  } else if (group == "app") {
    if (cmd == "version") return reply->answer(true, self->config_.version);
    if (cmd == "name") return reply->answer(true, self->config_.product_name);
    if (cmd == "identifier") return reply->answer(true, self->config_.identifier);
  } else if (group == "notification" && builder.notifications_) {
    if (cmd == "is_permission_granted") return reply->answer(true, true);
    if (cmd == "notify" || cmd == "show") {
      std::string title = arg_text(args, "title");
      std::string body = arg_text(args, "body");
      App* app_self = self;
      answer_on_worker([app_self, title, body] {
        app_self->notify(title, body);
        return json(nullptr);
      });
      return;
    }
  } else if (group == "autostart") {
    auto launch = builder.autostart_args_;
    if (cmd == "enable")
      return answer_on_worker([launch] {
        enable_autostart(launch);
        return json(nullptr);
      });
    if (cmd == "disable")
      return answer_on_worker([] {
        disable_autostart();
        return json(nullptr);
      });
    if (cmd == "is_enabled") return answer_on_worker([] { return json(is_autostart_enabled()); });
  } else if (group == "shell" && cmd == "open" && builder.opener_) {
    open_link(arg_text(args, "path"));
    return reply->answer(true, nullptr);
  }
  reply->answer(false, command_not_found_text("plugin:" + group + "|" + cmd));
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

Builder& Builder::single_instance(SecondInstanceCallback callback) {
  second_instance_ = std::move(callback);
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> launch_args) {
  autostart_args_ = std::move(launch_args);
  return *this;
}
Builder& Builder::notifications() {
  notifications_ = true;
  return *this;
}
Builder& Builder::opener() {
  opener_ = true;
  return *this;
}
Builder& Builder::manage(tracker::AppState state) {
  state_ = std::move(state);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

std::unique_ptr<App> Builder::build(AppConfig config) {
  bool automation = automation_requested(g_args, std::getenv(kAutomationEnv));
  // WebKit opens an inspector port for any process that has this variable; only a test
  // harness that asked for automation keeps it.
  if (!automation) unsetenv("WEBKIT_INSPECTOR_SERVER");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    throw Error(std::string("failed to open display") +
                (display ? std::string(" ") + display : ""));
  }
  std::unique_ptr<App> app(new App());
  app->impl_ = std::make_unique<App::Impl>();
  app->impl_->self = app.get();
  app->impl_->automation = automation;
  app->impl_->invoke_key = new_invoke_key();
  app->state_ = state_;
  app->config_ = std::move(config);
  app->impl_->builder = *this;
  app->impl_->app =
      gtk_application_new(app->config_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_object_set_data(G_OBJECT(app->impl_->app), "pelmitrax-impl", app->impl_.get());

  g_signal_connect(app->impl_->app, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
                     auto* self = static_cast<App*>(data);
                     auto& impl = *self->impl_;
                     // A tray application lives without any window shown.
                     g_application_hold(gapp);
                     impl.started = true;
                     if (impl.builder.notifications_) impl.notify_ready = notify_init(kProductName);
                     const DefaultIcon& icon = self->config_.default_window_icon;
                     if (!icon.rgba.empty()) {
                       GdkPixbuf* pb = gdk_pixbuf_new_from_data(
                           icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                           icon.width * 4, nullptr, nullptr);
                       gtk_window_set_default_icon(pb);
                       g_object_unref(pb);
                     }
                     impl.setup_web_context();
                     for (const WindowSpec& spec : self->config_.windows)
                       if (spec.create) impl.create_window(spec);
                     if (impl.builder.setup_) impl.builder.setup_(*self);
                   }),
                   app.get());
  g_signal_connect(
      app->impl_->app, "command-line",
      G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
        auto* self = static_cast<App*>(data);
        if (!g_application_command_line_get_is_remote(cmdline)) return 0;
        gint argc = 0;
        gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(cmdline);
        if (self->impl_->builder.second_instance_)
          self->impl_->builder.second_instance_(*self, args, cwd ? cwd : "");
        return 0;
      }),
      app.get());
  return app;
}

App::~App() {
  if (impl_ && impl_->app) g_object_unref(impl_->app);
}

void App::run() {
  std::vector<char*> argv;
  for (auto& a : g_argv_full) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(const_cast<char*>("pelmitrax-desktop-agent"));
  argv.push_back(nullptr);
  int status =
      g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()) - 1, argv.data());
  // A second launch ends here with the running instance's answer; the first with exit().
  int code = impl_->started ? impl_->exit_code.load() : status;
  if (impl_->started) remove_tray_icon_folder();
  std::fflush(nullptr);
  _exit(code);
}

void App::exit(int code) {
  impl_->exit_code = code;
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        g_application_quit(G_APPLICATION(data));
        return G_SOURCE_REMOVE;
      },
      impl_->app);
}

void App::run_on_main(const std::function<void()>& fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  post_to_main([fn, done] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  result.get();
}

bool App::has_window(const std::string& label) {
  bool found = false;
  run_on_main([&] { found = impl_->windows.count(label) > 0; });
  return found;
}

void App::show_window(const std::string& label) {
  run_on_main([&] { gtk_widget_show(impl_->window(label).window); });
}

void App::hide_window(const std::string& label) {
  run_on_main([&] { gtk_widget_hide(impl_->window(label).window); });
}

void App::focus_window(const std::string& label) {
  run_on_main([&] { gtk_window_present(GTK_WINDOW(impl_->window(label).window)); });
}

bool App::is_window_visible(const std::string& label) {
  bool visible = false;
  run_on_main([&] { visible = gtk_widget_get_visible(impl_->window(label).window); });
  return visible;
}

void App::create_window(const WindowSpec& spec) {
  run_on_main([&] { impl_->create_window(spec); });
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  run_on_main([&] { impl_->emit_all(event, payload); });
}

void App::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(impl_->notify_mutex);
  if (!impl_->notify_ready) throw Error("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) throw_gerror(err, "notification failed");
}

const DefaultIcon* App::default_window_icon() const {
  return config_.default_window_icon.rgba.empty() ? nullptr : &config_.default_window_icon;
}

}  // namespace agent::shell
