// Runtime primitives shared by command handlers and background loops:
// - WorkerPool: runs tasks on a few worker threads, the rest queued first come, first served;
//   one pool per kind of wait (Lane), so a hung service never holds up a keyring call.
// - StopSignal / StopReceiver: a watched boolean (the stop signal of a tracking run).
// - IntervalTimer: fixed-period ticks, the first at once, missed ticks skipped (no catch-up).
// - wait_tick_or_stop: waits for the next tick or a change of the stop signal.
// - TickWaiter / interval_waiter: the wait of a background loop, one period per tick.
// - FifoMutex / Guarded<T>: a mutex that serves waiters first come, first served, with try_lock.
// - OnceSlot<T>: a value stored once and read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace agent::rt {

using SteadyClock = std::chrono::steady_clock;

class WorkerPool {
 public:
  // Starts one worker thread running `body`, or throws (std::system_error when the system
  // refuses a thread). The default makes a detached std::thread; tests put a failure here.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // At most `max_workers` threads (at least one); an idle worker ends after `idle_linger`
  // without work.
  explicit WorkerPool(std::size_t max_workers = 4,
                      std::chrono::milliseconds idle_linger = std::chrono::seconds(30),
                      ThreadStarter start_thread = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task and wakes or starts a worker for it. Detached: nothing waits for it. The
  // task, with all it captured, is destroyed on its worker as soon as it has run. When no
  // worker runs and none can be started, the task is destroyed unrun and this throws
  // agent::Error (kWorkerUnavailable, with the system's reason). When a further worker cannot
  // be started the task waits for one of those running. An exception escaping a task is
  // logged; the worker goes on.
  void spawn(std::function<void()> task);

  // Worker threads alive now, and tasks waiting for one (for tests and diagnostics).
  std::size_t workers() const;
  std::size_t queued() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The text of a task that could not be started, before the system's reason.
inline constexpr const char* kWorkerUnavailable = "no worker thread could be started";

// The kinds of wait the process's pools are split by. Each lane has its own few workers, so
// a burst or a hang in one never holds up the others.
enum class Lane {
  Local,       // the secret store, files, the desktop's notifications and windows
  Network,     // calls to the service
  Tracking,    // starting, stopping and reading the tracking run
  Exit,        // quitting: never queued behind anything else
  Background,  // long-lived loops of the shell (the mini-timer poll)
};

// The process-wide pool of a lane; never destroyed (workers may still run at exit).
WorkerPool& lane_pool(Lane lane);

// The sending side of a watched boolean. Shared by its receivers.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static std::shared_ptr<StopSignal> create(bool initial = false);
  void send(bool value);
  bool value() const;

 private:
  StopSignal(bool initial) : value_(initial) {}
  friend class StopReceiver;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool value_;
  std::uint64_t version_ = 0;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopSignal> signal);
  // True when a value was sent since this receiver last looked (marks it seen).
  bool take_changed();
  bool has_changed() const;
  bool value() const { return signal_->value(); }
  // Waits until a new value is sent or the deadline passes; true when changed (not marked).
  bool wait_changed_until(SteadyClock::time_point deadline) const;

 private:
  std::shared_ptr<StopSignal> signal_;
  std::uint64_t seen_;
};

// The longest timer period. The clock counts nanoseconds in 64 bits: a period near its range
// (from a settings file or a service's policy, say) would overflow it and make the timer fire
// at once, again and again.
inline constexpr std::uint64_t kMaxTimerPeriodSeconds = 10ull * 365 * 24 * 3600;

// A period of whole seconds as a clock duration, held at kMaxTimerPeriodSeconds.
SteadyClock::duration period_from_seconds(std::uint64_t seconds);

class IntervalTimer {
 public:
  // The period is held between one nanosecond and ten years.
  explicit IntervalTimer(SteadyClock::duration period,
                         SteadyClock::time_point first = SteadyClock::now());
  SteadyClock::time_point deadline() const { return deadline_; }
  SteadyClock::duration period() const { return period_; }
  // Consumes the tick due at deadline(); `now` decides how many missed ticks are skipped.
  void advance(SteadyClock::time_point now);

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point deadline_;
};

enum class Woke { Tick, Stop };

// Waits for the timer's next tick or a change of the stop signal. When both are ready at
// once, one is chosen at random. A tick advances the timer; a stop marks the change seen.
Woke wait_tick_or_stop(IntervalTimer& timer, StopReceiver& stop);

// What a background loop waits on between ticks: its next tick or a change of its stop signal.
using TickWaiter = std::function<Woke(StopReceiver&)>;

// An interval timer of that period whose first tick (due at once) is already consumed: the
// first wait lasts one period, missed ticks are skipped.
TickWaiter interval_waiter(SteadyClock::duration period);

class FifoMutex {
 public:
  void lock();
  bool try_lock();  // succeeds only when the mutex is free and nobody waits
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// A value behind a FifoMutex; reach it only through a Lock.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Lock(const Lock&) = delete;
    ~Lock() {
      if (owner_) owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner) {}
    Guarded* owner_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Lock lock() {
    mutex_.lock();
    return Lock(this);
  }
  std::optional<Lock> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Lock(this);
  }

 private:
  FifoMutex mutex_;
  T value_;
};

template <typename T>
class OnceSlot {
 public:
  // Stores the value when the slot is empty; a full slot keeps its first value.
  bool set(T value) {
    std::lock_guard lock(m_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(m_);
    return value_;
  }

 private:
  mutable std::mutex m_;
  std::optional<T> value_;
};

}  // namespace agent::rt
