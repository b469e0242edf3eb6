// Desktop notifications through org.freedesktop.Notifications (libnotify). start() runs on
// the main thread at start-up; show() may be called from any thread, one at a time.
#pragma once

#include <mutex>
#include <string>

namespace agent::shell {

class Notifier {
 public:
  // Connects libnotify under the application's name; without a notification service every
  // later show() fails.
  void start(const char* app_name);
  // Throws agent::Error when notifications are not available or the server refuses.
  void show(const std::string& title, const std::string& body);

 private:
  std::mutex mutex_;
  bool ready_ = false;
};

}  // namespace agent::shell
