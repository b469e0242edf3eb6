#include "core/runtime.h"

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/log.h"

namespace agent::rt {

struct WorkerPool::Inner {
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t workers = 0;
  std::size_t idle = 0;
  std::size_t max_workers;
  std::chrono::milliseconds idle_linger;
  ThreadStarter start_thread;
  bool closing = false;

  // Runs the task and destroys it before going idle: what a task captured (a page's reply
  // object, say) must not live on for as long as its worker waits for more work. A task that
  // throws is a failed task, not a reason to end the process.
  static void run_and_release(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("", "a worker task failed: {}", error_chain(e));
    } catch (...) {
      log::error("", "a worker task failed with a non-standard exception");
    }
    try {
      task = nullptr;
    } catch (...) {
      log::error("", "releasing a worker task failed");
    }
  }

  static void worker(const std::shared_ptr<Inner>& self) {
    std::unique_lock lock(self->m);
    while (true) {
      if (self->queue.empty()) {
        ++self->idle;
        bool woke = self->cv.wait_for(lock, self->idle_linger,
                                      [&] { return self->closing || !self->queue.empty(); });
        --self->idle;
        // A worker ends only with nothing queued, so a queued task always has a worker.
        if (self->queue.empty() && (self->closing || !woke)) break;
        if (self->queue.empty()) continue;
      }
      std::function<void()> task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      run_and_release(task);
      lock.lock();
    }
    --self->workers;
  }
};

namespace {

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::string refusal_reason(const std::exception& e) {
  if (auto* sys = dynamic_cast<const std::system_error*>(&e)) return sys->code().message();
  return e.what();
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_linger,
                       ThreadStarter start_thread)
    : inner_(std::make_shared<Inner>()) {
  inner_->max_workers = std::max<std::size_t>(max_workers, 1);
  inner_->idle_linger = idle_linger;
  inner_->start_thread = start_thread ? std::move(start_thread) : ThreadStarter(start_detached);
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(inner_->m);
  inner_->closing = true;
  inner_->cv.notify_all();
}

void WorkerPool::spawn(std::function<void()> task) {
  std::unique_lock lock(inner_->m);
  inner_->queue.push_back(std::move(task));
  // Idle workers each take one queued task; only a task none of them will take needs a new
  // worker, and only while the pool is below its size.
  if (inner_->idle >= inner_->queue.size()) {
    inner_->cv.notify_one();
    return;
  }
  if (inner_->workers >= inner_->max_workers) return;
  // The thread is started under the lock: a spawn that finds no worker knows that nothing
  // else was queued meanwhile, so on a refusal only its own task is left without a worker.
  ++inner_->workers;
  try {
    inner_->start_thread([inner = inner_] { Inner::worker(inner); });
  } catch (const std::exception& e) {
    --inner_->workers;
    std::string reason = refusal_reason(e);
    if (inner_->workers > 0) {
      // The workers running will come to it; the pool is only smaller for now.
      log::warn("", "a worker thread could not be started ({}); the task waits its turn", reason);
      return;
    }
    std::function<void()> refused = std::move(inner_->queue.back());
    inner_->queue.pop_back();
    lock.unlock();
    refused = nullptr;  // what it captured is released here, outside the lock
    throw Error(std::string(kWorkerUnavailable) + ": " + reason);
  }
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(inner_->m);
  return inner_->workers;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(inner_->m);
  return inner_->queue.size();
}

WorkerPool& lane_pool(Lane lane) {
  // A few workers per lane is plenty: the rest queue. Quitting has a lane of its own so that
  // it never waits behind a queue of page calls; the background lane holds the one poll.
  static auto* local = new WorkerPool(4);
  static auto* network = new WorkerPool(4);
  static auto* tracking = new WorkerPool(4);
  static auto* exit = new WorkerPool(1);
  static auto* background = new WorkerPool(2);
  switch (lane) {
    case Lane::Local:
      return *local;
    case Lane::Network:
      return *network;
    case Lane::Tracking:
      return *tracking;
    case Lane::Exit:
      return *exit;
    case Lane::Background:
      return *background;
  }
  return *local;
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
