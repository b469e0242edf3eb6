#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace agent::rt {
namespace {

using namespace std::chrono_literals;

TEST(IntervalTimer, FirstTickIsAtOnceAndMissedTicksAreSkipped) {
  auto t0 = SteadyClock::now();
  IntervalTimer timer(10s, t0);
  EXPECT_EQ(timer.deadline(), t0);
  timer.advance(t0);  // on time
  EXPECT_EQ(timer.deadline(), t0 + 10s);
  // The loop was busy for 35 s: no burst of catch-up ticks, the next is the next boundary.
  timer.advance(t0 + 45s);
  EXPECT_EQ(timer.deadline(), t0 + 50s);
  timer.advance(t0 + 50s);
  EXPECT_EQ(timer.deadline(), t0 + 60s);
}

TEST(IntervalTimer, HugeOrZeroPeriodsAreHeldInRange) {
  // A settings file may hold any u64; the timer must neither overflow nor spin.
  auto t0 = SteadyClock::now();
  IntervalTimer huge(period_from_seconds(UINT64_MAX), t0);
  EXPECT_EQ(huge.period(), std::chrono::hours(24 * 365 * 10));
  huge.advance(t0);
  EXPECT_GT(huge.deadline(), t0 + std::chrono::hours(24 * 365));
  IntervalTimer zero(SteadyClock::duration(0), t0);
  EXPECT_GT(zero.period().count(), 0);
  EXPECT_EQ(period_from_seconds(15), 15s);
}

TEST(WaitTickOrStop, TicksOnScheduleUntilTheStopSignalChanges) {
  auto signal = StopSignal::create(false);
  StopReceiver rx(signal);
  IntervalTimer timer(20ms);
  EXPECT_EQ(wait_tick_or_stop(timer, rx), Woke::Tick);  // the first tick comes at once
  auto before = SteadyClock::now();
  EXPECT_EQ(wait_tick_or_stop(timer, rx), Woke::Tick);
  EXPECT_GE(SteadyClock::now() - before, 15ms);
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    signal->send(true);
  });
  IntervalTimer slow(10s);
  slow.advance(SteadyClock::now());
  EXPECT_EQ(wait_tick_or_stop(slow, rx), Woke::Stop);
  EXPECT_TRUE(rx.value());
  stopper.join();
}

TEST(WaitTickOrStop, ChoosesBothWaysWhenTickAndStopAreReady) {
  int ticks = 0, stops = 0;
  for (int i = 0; i < 200; ++i) {
    auto signal = StopSignal::create(false);
    StopReceiver rx(signal);
    signal->send(true);
    IntervalTimer timer(1h);  // due now
    (wait_tick_or_stop(timer, rx) == Woke::Tick ? ticks : stops)++;
  }
  EXPECT_GT(ticks, 20);
  EXPECT_GT(stops, 20);
}

TEST(StopReceiver, SeesOnlyValuesSentAfterItWasCreated) {
  auto signal = StopSignal::create(false);
  signal->send(true);
  StopReceiver rx(signal);
  EXPECT_FALSE(rx.has_changed());
  signal->send(true);
  EXPECT_TRUE(rx.take_changed());
  EXPECT_FALSE(rx.take_changed());
}

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  FifoMutex m;
  m.lock();
  std::vector<int> order;
  std::mutex order_m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      m.lock();
      {
        std::lock_guard g(order_m);
        order.push_back(i);
      }
      m.unlock();
    });
    // Let each waiter take its ticket before the next one arrives.
    std::this_thread::sleep_for(20ms);
  }
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoMutex, TryLockFailsWhileHeldOrWaitedFor) {
  Guarded<int> value(7);
  {
    auto held = value.lock();
    EXPECT_FALSE(value.try_lock().has_value());
    *held = 8;
  }
  auto again = value.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 8);
}

TEST(WorkerPool, ASlowTaskDoesNotHoldUpAnother) {
  WorkerPool pool(1);
  // Tasks are detached and the slow one may still be polling after this body returns, so
  // the flags are shared with the tasks rather than borrowed from the stack.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto quick_done = std::make_shared<std::atomic<bool>>(false);
  pool.spawn([release] {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  pool.spawn([quick_done] { *quick_done = true; });
  for (int i = 0; i < 2000 && !*quick_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*quick_done);
  *release = true;
}

// Whatever a task captured is gone once it has run, while its worker waits for more work:
// the first task of a new worker, and a later one (usually handed to that worker once idle).
TEST(WorkerPool, AFinishedTaskHoldsNothingWhileItsWorkerWaits) {
  struct Sentinel {
    std::promise<void> gone;
    ~Sentinel() { gone.set_value(); }
  };
  // Idle workers linger far longer than the test waits, so only the release itself can pass.
  WorkerPool pool(4, std::chrono::hours(1));
  for (const char* round : {"first task", "later task"}) {
    auto sentinel = std::make_shared<Sentinel>();
    std::future<void> gone = sentinel->gone.get_future();
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> ran_future = ran->get_future();
    pool.spawn([sentinel = std::move(sentinel), ran] { ran->set_value(); });
    ASSERT_EQ(ran_future.wait_for(60s), std::future_status::ready) << round;
    EXPECT_EQ(gone.wait_for(20s), std::future_status::ready) << round;
  }
}

TEST(OnceSlot, KeepsTheFirstValue) {
  OnceSlot<int> slot;
  EXPECT_FALSE(slot.get().has_value());
  EXPECT_TRUE(slot.set(1));
  EXPECT_FALSE(slot.set(2));
  EXPECT_EQ(slot.get(), 1);
}

}  // namespace
}  // namespace agent::rt
