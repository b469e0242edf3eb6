// Handing work and objects over to the main thread, the only one that may touch GTK and
// WebKit. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace agent::shell {

// Runs `fn` on the thread of the default main context without waiting for it.
void post_to_main(std::function<void()> fn);

// True on the thread that runs the default main context.
bool on_main_thread();

// A shared object that is destroyed on the main thread, whichever thread lets go of it last:
// for objects that hold WebKit or GTK references but travel through worker threads.
template <typename T, typename... Args>
std::shared_ptr<T> make_main_thread_shared(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* object) {
    if (on_main_thread()) {
      delete object;
    } else {
      post_to_main([object] { delete object; });
    }
  });
}

}  // namespace agent::shell
