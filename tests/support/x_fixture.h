// Real X servers for tests: a private Xvfb per test (so no other test's windows or input can
// leak in) and a minimal window manager that sets the properties the probe reads.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace agent::test {

// Starts Xvfb on a free display and points DISPLAY at it until destroyed.
class PrivateXServer {
 public:
  // extra_args, e.g. {"-extension", "RECORD"} to start a server without RECORD.
  explicit PrivateXServer(const std::vector<std::string>& extra_args = {});
  // A 640 x 480 screen of that depth (Xvfb takes 8, 15, 16, 24 and 30).
  explicit PrivateXServer(int depth, const std::vector<std::string>& extra_args = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }
  // Ends the server now (a server that goes away under its clients).
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
  ScopedEnv env_{"DISPLAY", std::nullopt};
};

// A display that accepts connections and closes each at once: a server that goes away under
// its clients. Its display number is reserved with X's own lock file, so no Xvfb takes it.
class ClosingXServer {
 public:
  ClosingXServer();
  ~ClosingXServer();
  ClosingXServer(const ClosingXServer&) = delete;
  ClosingXServer& operator=(const ClosingXServer&) = delete;

 private:
  int number_ = -1;
  int listen_fds_[2] = {-1, -1};
  int wake_fd_[2] = {-1, -1};
  std::thread acceptor_;
  ScopedEnv env_{"DISPLAY", std::nullopt};
};

// Acts as the window manager on DISPLAY: makes windows and sets their properties.
class FakeWindowManager {
 public:
  FakeWindowManager();
  ~FakeWindowManager();

  xcb_window_t create_window();
  void destroy_window(xcb_window_t window);
  xcb_atom_t atom(std::string_view name);  // interned (created) by name
  void set_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                    std::string_view bytes, std::uint8_t format = 8);
  // WM_CLASS (type STRING) and _NET_WM_NAME (type UTF8_STRING).
  void set_wm_class(xcb_window_t window, std::string_view bytes);
  void set_net_wm_name(xcb_window_t window, std::string_view bytes);
  void set_wm_name(xcb_window_t window, std::string_view bytes);
  // _NET_ACTIVE_WINDOW on the root window.
  void set_active(xcb_window_t window);
  // A new window with `wm_class` (instance and class, each NUL-ended) and `title` becomes the
  // active one, synced: a window switch as a real window manager makes it.
  xcb_window_t show_window(std::string_view wm_class, std::string_view title);
  // Fills the whole root window with one colour (0xRRGGBB), its pixel value asked of the
  // server so that it holds on a screen of any true-colour depth.
  void paint_root(std::uint32_t rgb);
  void sync();

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// Synthesised input through XTEST on DISPLAY.
class FakeInput {
 public:
  FakeInput();
  ~FakeInput();
  void type_text(std::string_view ascii_lowercase);  // one press and release per letter
  void press_and_release_key(std::string_view keysym_name);
  void key_down(std::string_view keysym_name);
  void key_up(std::string_view keysym_name);
  void click(unsigned button);
  void move_to(int x, int y);
  void sync();

 private:
  void* display_;  // Display*, kept out of this header so Xlib's macros stay out of tests
};

}  // namespace agent::test
