// Preloaded into the agent by startup_bench to time its start-up by phase: it stands in for a few
// library calls the agent makes on its way to "setup.done", passes each on to the real function,
// and appends "<CLOCK_MONOTONIC ns> <enter|leave|log> <name> [detail]" lines to the file named by
// STARTUP_PHASES_OUT. The startup log's own lines are noted as they are written. Only the agent
// is timed: the variable is removed at load, so WebKit's processes start without it. Libraries
// it opens by name are looked up as if this library had asked (no caller's RUNPATH applies).
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
int out_fd = -1;
WriteFn real_write = nullptr;

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void note(const char* what, const char* name, const char* detail = "") {
  if (out_fd < 0 || !real_write) return;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  char line[512];
  const int n = std::snprintf(line, sizeof line, "%lld %s %s %.300s\n",
                              static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec, what,
                              name, detail ? detail : "");
  if (n > 0) real_write(out_fd, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

// Times one call: enter and leave lines around the real function.
struct Span {
  const char* name;
  explicit Span(const char* n, const char* detail = "") : name(n) { note("enter", n, detail); }
  ~Span() { note("leave", name); }
};

__attribute__((constructor)) void start() {
  real_write = next<WriteFn>("write");
  if (const char* path = std::getenv("STARTUP_PHASES_OUT"))
    out_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  unsetenv("LD_PRELOAD");
  unsetenv("STARTUP_PHASES_OUT");
  note("log", "preload");
}

// A startup log line is "<10-digit unix seconds> <text>\n", written in one call.
bool is_startup_log_line(const void* buf, size_t count) {
  const char* s = static_cast<const char*>(buf);
  if (count < 12 || count > 400 || s[10] != ' ') return false;
  for (int i = 0; i < 10; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
  if (!real_write) real_write = next<WriteFn>("write");
  if (out_fd >= 0 && is_startup_log_line(buf, count)) {
    char text[400];
    std::memcpy(text, static_cast<const char*>(buf) + 11, count - 11);
    text[count - 12] = '\0';  // drops the newline
    note("log", "startup", text);
  }
  return real_write(fd, buf, count);
}

// Only the main thread's outermost calls: a library's constructor may open more libraries.
void* dlopen(const char* file, int mode) {
  static auto real = next<void* (*)(const char*, int)>("dlopen");
  static thread_local int depth = 0;
  const bool timed = depth == 0 && gettid() == getpid();
  if (timed) note("enter", "dlopen", file ? file : "");
  ++depth;
  void* handle = real(file, mode);
  --depth;
  if (timed) note("leave", "dlopen", file ? file : "");
  return handle;
}

int gtk_init_check(int* argc, char*** argv) {
  static auto real = next<int (*)(int*, char***)>("gtk_init_check");
  Span s("gtk_init_check");
  return real(argc, argv);
}

void* gtk_application_new(const char* id, int flags) {
  static auto real = next<void* (*)(const char*, int)>("gtk_application_new");
  Span s("gtk_application_new");
  return real(id, flags);
}

int g_application_run(void* app, int argc, char** argv) {
  static auto real = next<int (*)(void*, int, char**)>("g_application_run");
  note("enter", "g_application_run");
  return real(app, argc, argv);
}

int notify_init(const char* name) {
  static auto real = next<int (*)(const char*)>("notify_init");
  Span s("notify_init");
  return real(name);
}

void* webkit_web_context_get_default() {
  static auto real = next<void* (*)()>("webkit_web_context_get_default");
  Span s("webkit_web_context_get_default");
  return real();
}

// The agent builds its own web context, starting with these settings.
void* webkit_memory_pressure_settings_new() {
  static auto real = next<void* (*)()>("webkit_memory_pressure_settings_new");
  Span s("webkit_memory_pressure_settings_new");
  return real();
}

void* webkit_user_content_manager_new() {
  static auto real = next<void* (*)()>("webkit_user_content_manager_new");
  Span s("webkit_user_content_manager_new");
  return real();
}

void webkit_web_view_load_uri(void* view, const char* uri) {
  static auto real = next<void (*)(void*, const char*)>("webkit_web_view_load_uri");
  Span s("webkit_web_view_load_uri", uri);
  real(view, uri);
}

void gtk_window_present(void* window) {
  static auto real = next<void (*)(void*)>("gtk_window_present");
  Span s("gtk_window_present");
  real(window);
}

int sqlite3_open_v2(const char* file, void** db, int flags, const char* vfs) {
  static auto real = next<int (*)(const char*, void**, int, const char*)>("sqlite3_open_v2");
  Span s("sqlite3_open_v2");
  return real(file, db, flags, vfs);
}

}  // extern "C"
