#include "shell/shell_commands.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "core/error.h"
#include "core/runtime.h"
#include "shell/app_impl.h"
#include "shell/autostart.h"
#include "shell/command_not_found.h"
#include "shell/navigation.h"

namespace agent::shell {
namespace {

using json = nlohmann::json;

std::string arg_text(const json& args, const char* key, const std::string& fallback = "") {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw Error(fmt::format("invalid args: `{}` must be a text", key));
  return it->get<std::string>();
}

std::string event_name(const ShellCall& c) {
  std::string event = arg_text(c.args, "event");
  if (event.empty()) throw Error("invalid args: `event` must be a text");
  return event;
}

// The window a window command acts on: the one named by `label`, else the caller.
WindowEntry& target(const ShellCall& c) {
  return c.shell.window(arg_text(c.args, "label", c.label));
}

GtkWindow* target_window(const ShellCall& c) { return GTK_WINDOW(target(c).window); }

// A feature the Builder did not register answers as if its commands did not exist.
void require(bool registered, const ShellCall& c) {
  if (!registered) throw Error(command_not_found_text(c.name));
}

void start_dragging(WindowEntry& w) {
  // A hidden window has nothing on screen to move.
  if (!gtk_widget_get_realized(w.window) || !gtk_widget_get_visible(w.window)) return;
  GdkDisplay* display = gtk_widget_get_display(w.window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
}

json size_of(const ShellCall& c) {
  int width = 0, height = 0;
  gtk_window_get_size(target_window(c), &width, &height);
  return {{"width", width}, {"height", height}};
}

json position_of(const ShellCall& c) {
  int x = 0, y = 0;
  gtk_window_get_position(target_window(c), &x, &y);
  return {{"x", x}, {"y", y}};
}

json show_notification(const ShellCall& c) {
  require(c.shell.notifications_enabled, c);
  c.shell.notifier.show(arg_text(c.args, "title"), arg_text(c.args, "body"));
  return nullptr;
}

void answer(const ShellCommand& command, const ShellCall& call, const Respond& respond) {
  bool ok = true;
  json value;
  try {
    value = command.handler(call);
  } catch (const std::exception& e) {
    ok = false;
    value = std::string(e.what());
  }
  respond(ok, value);
}

constexpr RunsOn kMain = RunsOn::Main;
constexpr RunsOn kWorker = RunsOn::Worker;
using C = const ShellCall&;

}  // namespace

const std::vector<ShellCommand>& shell_command_table() {
  static const std::vector<ShellCommand> table = {
      // Listeners live in the page's bridge script; the shell only hands out their ids.
      {"plugin:event|listen", kMain,
       [](C c) -> json {
         event_name(c);
         return c.shell.next_listener++;
       }},
      {"plugin:event|unlisten", kMain, [](C) -> json { return nullptr; }},
      {"plugin:event|emit", kMain,
       [](C c) -> json {
         std::string event = event_name(c);
         c.shell.emit_all(event, c.args.value("payload", json(nullptr)));
         return nullptr;
       }},

      {"plugin:window|show", kMain,
       [](C c) -> json {
         gtk_widget_show(target(c).window);
         return nullptr;
       }},
      {"plugin:window|hide", kMain,
       [](C c) -> json {
         gtk_widget_hide(target(c).window);
         return nullptr;
       }},
      {"plugin:window|close", kMain,
       [](C c) -> json {
         gtk_window_close(target_window(c));
         return nullptr;
       }},
      {"plugin:window|set_focus", kMain,
       [](C c) -> json {
         gtk_window_present(target_window(c));
         return nullptr;
       }},
      {"plugin:window|start_dragging", kMain,
       [](C c) -> json {
         start_dragging(target(c));
         return nullptr;
       }},
      {"plugin:window|get_all_windows", kMain,
       [](C c) -> json {
         target(c);  // a bad `label` fails here as for every window command
         json labels = json::array();
         for (const auto& [label, _] : c.shell.windows) labels.push_back(label);
         return labels;
       }},
      {"plugin:window|is_visible", kMain,
       [](C c) -> json { return bool(gtk_widget_get_visible(target(c).window)); }},
      {"plugin:window|is_focused", kMain,
       [](C c) -> json { return bool(gtk_window_is_active(target_window(c))); }},
      {"plugin:window|is_decorated", kMain,
       [](C c) -> json { return bool(gtk_window_get_decorated(target_window(c))); }},
      {"plugin:window|is_resizable", kMain,
       [](C c) -> json { return bool(gtk_window_get_resizable(target_window(c))); }},
      {"plugin:window|is_always_on_top", kMain,
       [](C c) -> json { return target(c).spec.always_on_top; }},
      {"plugin:window|is_skip_taskbar", kMain,
       [](C c) -> json { return bool(gtk_window_get_skip_taskbar_hint(target_window(c))); }},
      {"plugin:window|is_maximizable", kMain,
       [](C c) -> json { return target(c).spec.maximizable; }},
      {"plugin:window|is_minimizable", kMain,
       [](C c) -> json { return target(c).spec.minimizable; }},
      {"plugin:window|is_closable", kMain,
       [](C c) -> json { return bool(gtk_window_get_deletable(target_window(c))); }},
      {"plugin:window|title", kMain,
       [](C c) -> json { return std::string(gtk_window_get_title(target_window(c))); }},
      {"plugin:window|scale_factor", kMain,
       [](C c) -> json { return gtk_widget_get_scale_factor(target(c).window); }},
      {"plugin:window|inner_size", kMain, size_of},
      {"plugin:window|outer_size", kMain, size_of},
      {"plugin:window|inner_position", kMain, position_of},
      {"plugin:window|outer_position", kMain, position_of},
      {"plugin:window|min_size", kMain,
       [](C c) -> json {
         const WindowSpec& s = target(c).spec;
         if (!s.min_width) return nullptr;
         return {{"width", *s.min_width}, {"height", *s.min_height}};
       }},
      {"plugin:window|max_size", kMain,
       [](C c) -> json {
         const WindowSpec& s = target(c).spec;
         if (!s.max_width) return nullptr;
         return {{"width", *s.max_width}, {"height", *s.max_height}};
       }},

      {"plugin:app|version", kMain, [](C c) -> json { return c.shell.config().version; }},
      {"plugin:app|name", kMain, [](C c) -> json { return c.shell.config().product_name; }},
      {"plugin:app|identifier", kMain, [](C c) -> json { return c.shell.config().identifier; }},

      {"plugin:notification|is_permission_granted", kMain,
       [](C c) -> json {
         require(c.shell.notifications_enabled, c);
         return true;
       }},
      {"plugin:notification|notify", kWorker, show_notification},
      {"plugin:notification|show", kWorker, show_notification},

      {"plugin:autostart|enable", kWorker,
       [](C c) -> json {
         enable_autostart(c.shell.autostart_args);
         return nullptr;
       }},
      {"plugin:autostart|disable", kWorker,
       [](C) -> json {
         disable_autostart();
         return nullptr;
       }},
      {"plugin:autostart|is_enabled", kWorker, [](C) -> json { return is_autostart_enabled(); }},

      {"plugin:shell|open", kMain,
       [](C c) -> json {
         require(c.shell.opener_enabled, c);
         open_link(arg_text(c.args, "path"));
         return nullptr;
       }},
  };
  return table;
}

const ShellCommand* find_shell_command(std::string_view name) {
  for (const ShellCommand& command : shell_command_table())
    if (command.name == name) return &command;
  return nullptr;
}

void run_shell_command(App::Impl& shell, const std::string& name, const std::string& label,
                       const json& args, const Respond& respond) {
  const ShellCommand* command = find_shell_command(name);
  if (!command) {
    respond(false, command_not_found_text(name));
    return;
  }
  if (command->runs_on == RunsOn::Main) {
    answer(*command, ShellCall{shell, name, label, args}, respond);
    return;
  }
  // The shell outlives every task: the process ends from the main loop, never by destroying it.
  try {
    rt::lane_pool(rt::Lane::Local).spawn([&shell, command, name, label, args, respond] {
      answer(*command, ShellCall{shell, name, label, args}, respond);
    });
  } catch (const std::exception& e) {
    respond(false, command_not_run_text(name, e.what()));
  }
}

}  // namespace agent::shell
