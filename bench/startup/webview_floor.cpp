// The floor of the agent's stack: one GTK window (the main window's size) holding one WebKit
// view that shows a static page, with WebKit's defaults and nothing else. startup_bench starts
// it the way it starts the agent and measures it the same way, so the agent's memory and idle
// CPU can be read against what GTK and WebKit cost by themselves.
//   webview_floor READY_FILE   (READY_FILE is created once the page has finished loading)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title>
<style>body{font:14px sans-serif;margin:24px}h1{font-size:20px}</style></head>
<body><h1>Static page</h1><p>One WebKit view, no script.</p></body></html>)";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer ready_file) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (std::FILE* f = std::fopen(static_cast<const char*>(ready_file), "w")) std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: webview_floor READY_FILE\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), argv[1]);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
