#include "core/runtime.h"

#include <algorithm>
#include <deque>
#include <random>
#include <thread>

namespace agent::rt {

struct WorkerPool::Inner {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t max_idle;
  std::chrono::milliseconds idle_linger;
  bool closing = false;

  // Runs the task and destroys it before going idle: what a task captured (a page's reply
  // object, say) must not live on for as long as its worker waits for more work.
  static void run_and_release(std::function<void()>& task) {
    task();
    task = nullptr;
  }

  static void worker(std::shared_ptr<Inner> self, std::function<void()> task) {
    run_and_release(task);
    std::unique_lock lock(self->m);
    while (true) {
      ++self->idle;
      // Idle workers beyond the limit end after a while instead of lingering all day.
      bool woke = self->cv.wait_for(lock, self->idle_linger,
                                    [&] { return self->closing || !self->queue.empty(); });
      --self->idle;
      if (self->queue.empty() && (self->closing || !woke || self->idle >= self->max_idle)) return;
      if (self->queue.empty()) continue;
      task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      run_and_release(task);
      lock.lock();
    }
  }
};

WorkerPool::WorkerPool(std::size_t max_idle, std::chrono::milliseconds idle_linger)
    : inner_(std::make_shared<Inner>()) {
  inner_->max_idle = max_idle;
  inner_->idle_linger = idle_linger;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(inner_->m);
  inner_->closing = true;
  inner_->cv.notify_all();
}

void WorkerPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(inner_->m);
    // Only hand the task to a sleeping worker when there are more idle workers than queued tasks.
    if (inner_->idle > inner_->queue.size()) {
      inner_->queue.push_back(std::move(task));
      inner_->cv.notify_one();
      return;
    }
  }
  std::thread(&Inner::worker, inner_, std::move(task)).detach();
}

WorkerPool& WorkerPool::shared() {
  static auto* pool = new WorkerPool(4);  // lives until exit; workers may still be running
  return *pool;
}

std::shared_ptr<StopSignal> StopSignal::create(bool initial) {
  return std::shared_ptr<StopSignal>(new StopSignal(initial));
}

void StopSignal::send(bool value) {
  {
    std::lock_guard lock(m_);
    value_ = value;
    ++version_;
  }
  cv_.notify_all();
}

bool StopSignal::value() const {
  std::lock_guard lock(m_);
  return value_;
}

StopReceiver::StopReceiver(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {
  std::lock_guard lock(signal_->m_);
  seen_ = signal_->version_;
}

bool StopReceiver::has_changed() const {
  std::lock_guard lock(signal_->m_);
  return signal_->version_ != seen_;
}

bool StopReceiver::take_changed() {
  std::lock_guard lock(signal_->m_);
  bool changed = signal_->version_ != seen_;
  seen_ = signal_->version_;
  return changed;
}

bool StopReceiver::wait_changed_until(SteadyClock::time_point deadline) const {
  std::unique_lock lock(signal_->m_);
  return signal_->cv_.wait_until(lock, deadline, [&] { return signal_->version_ != seen_; });
}

namespace {
constexpr SteadyClock::duration kLongestPeriod =
    std::chrono::seconds(static_cast<std::int64_t>(kMaxTimerPeriodSeconds));
}

SteadyClock::duration period_from_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxTimerPeriodSeconds)));
}

IntervalTimer::IntervalTimer(SteadyClock::duration period, SteadyClock::time_point first)
    : period_(std::clamp(period, SteadyClock::duration(1), kLongestPeriod)), deadline_(first) {}

void IntervalTimer::advance(SteadyClock::time_point now) {
  SteadyClock::time_point next = deadline_ + period_;
  if (next <= now) {
    // Missed ticks are skipped: the next tick is the first period boundary after now.
    next = now + period_ - ((now - deadline_) % period_);
  }
  deadline_ = next;
}

Woke wait_tick_or_stop(IntervalTimer& timer, StopReceiver& stop) {
  thread_local std::minstd_rand coin{std::random_device{}()};
  while (true) {
    auto now = SteadyClock::now();
    bool tick = now >= timer.deadline();
    bool changed = stop.has_changed();
    if (tick && changed) {
      if (coin() & 1) {
        timer.advance(now);
        return Woke::Tick;
      }
      stop.take_changed();
      return Woke::Stop;
    }
    if (changed) {
      stop.take_changed();
      return Woke::Stop;
    }
    if (tick) {
      timer.advance(now);
      return Woke::Tick;
    }
    stop.wait_changed_until(timer.deadline());
  }
}

TickWaiter interval_waiter(SteadyClock::duration period) {
  auto timer = std::make_shared<IntervalTimer>(period);
  timer->advance(SteadyClock::now());  // the tick due at once
  return [timer](StopReceiver& stop) { return wait_tick_or_stop(*timer, stop); };
}

void FifoMutex::lock() {
  std::unique_lock lock(m_);
  std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(m_);
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(m_);
    ++serving_;
  }
  cv_.notify_all();
}

}  // namespace agent::rt
