// The application and its lifecycle: the Builder, GtkApplication with its start-up and
// single-instance hand-over, the main loop and the exit, and App's operations, which post
// their GTK work to the main thread.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/boundary.h"
#include "core/error.h"
#include "shell/app_impl.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace agent::shell {

bool automation_requested(const std::vector<std::string>& args, const char* env_value) {
  if (!env_value || std::string(env_value) != "1") return false;
  for (const auto& a : args)
    if (a == kAutomationArg) return true;
  return false;
}

WindowEntry& App::Impl::window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) throw Error("window not found: " + label);
  return it->second;
}

Builder& Builder::command_line(std::vector<std::string> argv) {
  command_line_ = std::move(argv);
  return *this;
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
  std::vector<std::string> args;
  if (!command_line_.empty()) args.assign(command_line_.begin() + 1, command_line_.end());
  bool automation = automation_requested(args, std::getenv(kAutomationEnv));
  // WebKit opens an inspector port for any process that has this variable; only a test
  // harness that asked for automation keeps it.
  if (!automation) unsetenv("WEBKIT_INSPECTOR_SERVER");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    throw Error(std::string("failed to open display") +
                (display ? std::string(" ") + display : ""));
  }
  std::unique_ptr<App> app(new App());
  app->config_ = std::move(config);
  app->impl_ = std::make_unique<App::Impl>();
  App::Impl& impl = *app->impl_;
  impl.self = app.get();
  impl.automation = automation;
  impl.invoke_key = new_invoke_key();
  impl.command_line = command_line_;
  impl.second_instance = second_instance_;
  impl.autostart_args = autostart_args_;
  impl.notifications_enabled = notifications_;
  impl.opener_enabled = opener_;
  impl.setup = setup_;
  impl.window_event = window_event_;
  impl.invoke = invoke_;
  impl.app =
      gtk_application_new(app->config_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);

  g_signal_connect(impl.app, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
                     auto* self = static_cast<App*>(data);
                     auto& impl = *self->impl_;
                     // A tray application lives without any window shown.
                     g_application_hold(gapp);
                     impl.started = true;
                     if (impl.notifications_enabled) impl.notifier.start(kProductName);
                     const DefaultIcon& icon = self->config_.default_window_icon;
                     if (!icon.rgba.empty()) {
                       GdkPixbuf* pb = gdk_pixbuf_new_from_data(
                           icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                           icon.width * 4, nullptr, nullptr);
                       gtk_window_set_default_icon(pb);
                       g_object_unref(pb);
                     }
                     impl.setup_web_context();
                     // A window that cannot be built, or a set-up that throws, is logged and
                     // the agent runs with what it has.
                     for (const WindowSpec& spec : self->config_.windows)
                       if (spec.create)
                         guard_boundary("creating a window", [&] { impl.create_window(spec); });
                     if (impl.setup) guard_boundary("the set-up hook", [&] { impl.setup(*self); });
                   }),
                   app.get());
  g_signal_connect(
      impl.app, "command-line",
      G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) -> int {
        auto* self = static_cast<App*>(data);
        if (!g_application_command_line_get_is_remote(cmdline)) return 0;
        gint argc = 0;
        gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(cmdline);
        if (self->impl_->second_instance)
          guard_boundary("a second launch",
                         [&] { self->impl_->second_instance(*self, args, cwd ? cwd : ""); });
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
  for (auto& a : impl_->command_line) argv.push_back(a.data());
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
  impl_->notifier.show(title, body);
}

const DefaultIcon* App::default_window_icon() const {
  return config_.default_window_icon.rgba.empty() ? nullptr : &config_.default_window_icon;
}

}  // namespace agent::shell
