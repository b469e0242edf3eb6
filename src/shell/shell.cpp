#include "shell/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/error.h"

namespace agent::shell {
namespace {

std::vector<std::string> g_args;
std::vector<std::string> g_argv_full;

}  // namespace

void set_process_args(int argc, char** argv) {
  g_argv_full.assign(argv, argv + argc);
  g_args.assign(argc > 1 ? argv + 1 : argv + argc, argv + argc);
}

const std::vector<std::string>& process_args() { return g_args; }

struct App::Impl {
  GtkApplication* app = nullptr;
  Builder builder;
  std::atomic<int> exit_code{0};
  bool started = false;
};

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

std::unique_ptr<App> Builder::build(AppConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    throw Error(std::string("failed to open display") + (display ? std::string(" ") + display : ""));
  }
  std::unique_ptr<App> app(new App());
  app->impl_ = std::make_unique<App::Impl>();
  app->state_ = state_;
  app->config_ = config;
  app->impl_->builder = *this;
  app->impl_->app = gtk_application_new(config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);

  g_signal_connect(app->impl_->app, "startup", G_CALLBACK(+[](GApplication* gapp, gpointer data) {
                     auto* self = static_cast<App*>(data);
                     // A tray application lives without any window shown.
                     g_application_hold(gapp);
                     self->impl_->started = true;
                     if (self->impl_->builder.setup_) self->impl_->builder.setup_(*self);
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
  int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()) - 1,
                                 argv.data());
  // A second launch ends here with the running instance's answer; the first with exit().
  int code = impl_->started ? impl_->exit_code.load() : status;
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

}  // namespace agent::shell
