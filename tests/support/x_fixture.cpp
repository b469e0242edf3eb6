#include "support/x_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace agent::test {

PrivateXServer::PrivateXServer(const std::vector<std::string>& extra_args)
    : PrivateXServer(24, extra_args) {}

PrivateXServer::PrivateXServer(int depth, const std::vector<std::string>& extra_args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                   "-screen",   "0",          "640x480x" + std::to_string(depth),
                                   "-nolisten", "tcp",        "-noreset"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
}

PrivateXServer::~PrivateXServer() { kill(); }

void PrivateXServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {

int listen_unix(const std::string& path, bool abstract) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with NUL
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  if (!abstract) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ClosingXServer::ClosingXServer() {
  for (int n = 200; n < 400 && number_ < 0; ++n) {
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    int fd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) continue;
    char pid[12];
    snprintf(pid, sizeof pid, "%10d\n", int(getpid()));
    if (write(fd, pid, 11) != 11) throw std::runtime_error("lock file");
    close(fd);
    number_ = n;
  }
  if (number_ < 0) throw std::runtime_error("no free display number");
  mkdir("/tmp/.X11-unix", 01777);
  std::string path = "/tmp/.X11-unix/X" + std::to_string(number_);
  listen_fds_[0] = listen_unix(path, true);
  listen_fds_[1] = listen_unix(path, false);
  if (listen_fds_[1] < 0 || pipe(wake_fd_) != 0) throw std::runtime_error("display socket");
  acceptor_ = std::thread([this] {
    while (true) {
      pollfd fds[3] = {
          {listen_fds_[0], POLLIN, 0}, {listen_fds_[1], POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      for (int i = 0; i < 2; ++i)
        if (listen_fds_[i] >= 0 && fds[i].revents) close(accept(listen_fds_[i], nullptr, nullptr));
    }
  });
  setenv("DISPLAY", (":" + std::to_string(number_)).c_str(), 1);
}

ClosingXServer::~ClosingXServer() {
  if (write(wake_fd_[1], "x", 1) != 1) std::terminate();
  acceptor_.join();
  for (int fd : {listen_fds_[0], listen_fds_[1], wake_fd_[0], wake_fd_[1]})
    if (fd >= 0) close(fd);
  unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
  unlink(("/tmp/.X" + std::to_string(number_) + "-lock").c_str());
}

FakeWindowManager::FakeWindowManager() {
  c_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("no X connection");
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

FakeWindowManager::~FakeWindowManager() { xcb_disconnect(c_); }

xcb_window_t FakeWindowManager::create_window() {
  xcb_window_t w = xcb_generate_id(c_);
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 100, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_map_window(c_, w);
  sync();
  return w;
}

void FakeWindowManager::destroy_window(xcb_window_t window) {
  xcb_destroy_window(c_, window);
  sync();
}

xcb_atom_t FakeWindowManager::atom(std::string_view name) {
  auto* reply = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  xcb_atom_t a = reply ? reply->atom : xcb_atom_t{0};
  free(reply);
  return a;
}

void FakeWindowManager::set_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                     std::string_view bytes, std::uint8_t format) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, format,
                      static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
  sync();
}

void FakeWindowManager::set_wm_class(xcb_window_t window, std::string_view bytes) {
  set_property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, bytes);
}
void FakeWindowManager::set_net_wm_name(xcb_window_t window, std::string_view bytes) {
  set_property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), bytes);
}
void FakeWindowManager::set_wm_name(xcb_window_t window, std::string_view bytes) {
  set_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, bytes);
}

void FakeWindowManager::set_active(xcb_window_t window) {
  set_property(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
               std::string_view(reinterpret_cast<const char*>(&window), 4), 32);
}

xcb_window_t FakeWindowManager::show_window(std::string_view wm_class, std::string_view title) {
  xcb_window_t w = create_window();
  set_wm_class(w, wm_class);
  set_net_wm_name(w, title);
  set_active(w);
  sync();
  return w;
}

void FakeWindowManager::paint_root(std::uint32_t rgb) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  auto wide = [&](int shift) { return static_cast<std::uint16_t>(((rgb >> shift) & 0xFF) * 257); };
  xcb_alloc_color_reply_t* colour = xcb_alloc_color_reply(
      c_, xcb_alloc_color(c_, screen->default_colormap, wide(16), wide(8), wide(0)), nullptr);
  if (!colour) throw std::runtime_error("AllocColor failed");
  const std::uint32_t pixel = colour->pixel;
  free(colour);
  xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXEL, &pixel);
  xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
  sync();
}

void FakeWindowManager::sync() {
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

static Display* dpy(void* p) { return static_cast<Display*>(p); }

FakeInput::FakeInput() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display for XTEST");
}
FakeInput::~FakeInput() { XCloseDisplay(dpy(display_)); }

void FakeInput::key_down(std::string_view keysym_name) {
  KeyCode code = XKeysymToKeycode(dpy(display_), XStringToKeysym(std::string(keysym_name).c_str()));
  XTestFakeKeyEvent(dpy(display_), code, True, CurrentTime);
}
void FakeInput::key_up(std::string_view keysym_name) {
  KeyCode code = XKeysymToKeycode(dpy(display_), XStringToKeysym(std::string(keysym_name).c_str()));
  XTestFakeKeyEvent(dpy(display_), code, False, CurrentTime);
}
void FakeInput::press_and_release_key(std::string_view keysym_name) {
  key_down(keysym_name);
  key_up(keysym_name);
}
void FakeInput::type_text(std::string_view text) {
  for (char c : text) press_and_release_key(std::string(1, c));
  sync();
}
void FakeInput::click(unsigned button) {
  XTestFakeButtonEvent(dpy(display_), button, True, CurrentTime);
  XTestFakeButtonEvent(dpy(display_), button, False, CurrentTime);
  sync();
}
void FakeInput::move_to(int x, int y) {
  XTestFakeMotionEvent(dpy(display_), 0, x, y, CurrentTime);
  sync();
}
void FakeInput::sync() { XSync(dpy(display_), False); }

}  // namespace agent::test
