#include "shell/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/boundary.h"
#include "core/error.h"
#include "core/gerror.h"

namespace agent::shell {
namespace {

// The few entry points used, as the library declares them.
using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* self, int status);
using IndicatorSetMenu = void (*)(void* self, GtkMenu* menu);
using IndicatorSetIconThemePath = void (*)(void* self, const char* path);
using IndicatorSetIconFull = void (*)(void* self, const char* icon_name, const char* desc);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Indicator {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetIconThemePath set_icon_theme_path = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
};

Indicator load_indicator() {
  void* lib = nullptr;
  std::string tried;
  for (const auto& name : appindicator_libraries()) {
    lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
    tried += (tried.empty() ? "" : ", ") + name;
  }
  if (!lib) throw Error("failed to load an appindicator library (tried " + tried + ")");
  Indicator ind;
  ind.create = reinterpret_cast<IndicatorNew>(dlsym(lib, "app_indicator_new"));
  ind.set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(lib, "app_indicator_set_status"));
  ind.set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(lib, "app_indicator_set_menu"));
  ind.set_icon_theme_path =
      reinterpret_cast<IndicatorSetIconThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
  ind.set_icon_full =
      reinterpret_cast<IndicatorSetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
  if (!ind.create || !ind.set_status || !ind.set_menu || !ind.set_icon_theme_path ||
      !ind.set_icon_full)
    throw Error("the appindicator library lacks an entry point");
  // The library stays loaded for the life of the process, like the icon it made.
  return ind;
}

// This process's tray folder once written; main thread only.
std::string& written_folder() {
  static std::string folder;
  return folder;
}

// The pid a tray folder's name carries; nothing for other names.
std::optional<pid_t> tray_folder_pid(const std::string& name) {
  std::string_view prefix = kTrayFolderPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  std::string digits = name.substr(prefix.size());
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  pid_t pid = static_cast<pid_t>(std::stol(digits));
  if (pid <= 0) return std::nullopt;
  return pid;
}

bool process_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The indicator takes icons by name from a folder: the default icon is written there once.
std::pair<std::string, std::string> write_icon(const DefaultIcon& icon, const std::string& id) {
  const std::string parent = g_get_user_runtime_dir();
  clear_stale_tray_folders(parent);
  std::string dir = parent + "/" + kTrayFolderPrefix + std::to_string(getpid());
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) throw Error("creating " + dir);
  written_folder() = dir;
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                               icon.height, icon.width * 4, nullptr, nullptr);
  std::string name = id + "-icon";
  std::string file = dir + "/" + name + ".png";
  GError* err = nullptr;
  gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok)
    throw Error("writing the tray icon " + file + ": " + take_gerror_message(err, "unknown error"));
  return {dir, name};
}

}  // namespace

void clear_stale_tray_folders(const std::string& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    auto pid = tray_folder_pid(entry.path().filename().string());
    if (!pid || *pid == getpid() || process_running(*pid)) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

void remove_tray_icon_folder() {
  if (written_folder().empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(written_folder(), ignored);
  written_folder().clear();
}

const std::vector<std::string>& appindicator_libraries() {
  static const std::vector<std::string> names = {
      "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
      "libappindicator3.so"};
  return names;
}

void create_tray(const TraySpec& spec, const DefaultIcon& icon,
                 const std::vector<TrayMenuItem>& items,
                 std::function<void(const std::string& id)> on_item) {
  Indicator ind = load_indicator();
  auto* handler = new std::function<void(const std::string&)>(std::move(on_item));
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(mi), "pelmitrax-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* h = static_cast<std::function<void(const std::string&)>*>(data);
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(mi), "pelmitrax-id"));
                       guard_boundary("a tray menu item", [&] { (*h)(id ? id : ""); });
                     }),
                     handler);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  auto [dir, name] = write_icon(icon, spec.id);
  void* indicator = ind.create(spec.id.c_str(), name.c_str(), kCategoryApplicationStatus);
  if (!indicator) throw Error("creating the tray icon " + spec.id);
  ind.set_icon_theme_path(indicator, dir.c_str());
  ind.set_icon_full(indicator, name.c_str(), spec.tooltip.c_str());
  ind.set_menu(indicator, GTK_MENU(menu));
  ind.set_status(indicator, kStatusActive);
  // Indicator, menu and handler live until the process ends.
}

}  // namespace agent::shell
