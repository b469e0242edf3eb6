#include "shell/notifications.h"

#include <libnotify/notify.h>

#include "core/error.h"
#include "core/gerror.h"

namespace agent::shell {

void Notifier::start(const char* app_name) {
  std::lock_guard lock(mutex_);
  ready_ = notify_init(app_name);
}

void Notifier::show(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (!ready_) throw Error("notifications are not available");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) throw_gerror(err, "notification failed");
}

}  // namespace agent::shell
