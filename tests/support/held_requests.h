// A service that accepts the requests of one endpoint and does not answer them until the test
// releases them: the stand-in for a hung service. The test learns from an event, not a timer,
// that a request is being held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fake_service/fake_service.h"

namespace agent::sync::test {

class HeldRequests {
 public:
  HeldRequests(fake::FakeService& service, const std::string& endpoint) {
    service.set_handler(endpoint, [s = state_](const fake::RecordedRequest&) {
      std::unique_lock lock(s->m);
      if (!s->holding) return s->afterwards;
      ++s->held;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->holding; });
      return s->for_held;
    });
  }
  // A request still held then gets no answer at all, so the service can stop.
  ~HeldRequests() { release(fake::Reply::drop(), fake::Reply::drop()); }
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  // Waits until n requests are being held (or were); false after the guard time.
  bool wait_for(std::size_t n, std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, guard, [&] { return state_->held >= n; });
  }
  std::size_t held() {
    std::lock_guard lock(state_->m);
    return state_->held;
  }
  // Answers the held requests with one reply and every later request with the other.
  void release(fake::Reply for_held, fake::Reply afterwards) {
    std::lock_guard lock(state_->m);
    if (!state_->holding) return;
    state_->holding = false;
    state_->for_held = std::move(for_held);
    state_->afterwards = std::move(afterwards);
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool holding = true;
    std::size_t held = 0;
    fake::Reply for_held, afterwards;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace agent::sync::test
