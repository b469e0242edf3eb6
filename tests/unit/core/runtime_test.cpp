#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/captured_log.h"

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

// A gate the tasks of a test wait on, shared with them: tasks are detached and may outlive the
// test's body.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  int passed = 0;
  void pass() {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    ++passed;
    cv.notify_all();
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  bool wait_for(int& counter, int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] { return counter >= n; });
  }
};

TEST(WorkerPool, ASlowTaskDoesNotHoldUpAnother) {
  WorkerPool pool(2);
  auto gate = std::make_shared<Gate>();
  auto quick_done = std::make_shared<std::promise<void>>();
  auto quick = quick_done->get_future();
  pool.spawn([gate] { gate->pass(); });
  pool.spawn([quick_done] { quick_done->set_value(); });
  EXPECT_EQ(quick.wait_for(60s), std::future_status::ready);
  gate->release();
}

// A burst far larger than the pool: the workers never pass their number, the rest wait their
// turn, and every task runs.
TEST(WorkerPool, ABurstQueuesBehindAFewWorkersAndEveryTaskRuns) {
  constexpr int kTasks = 2000;
  WorkerPool pool(3);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kTasks; ++i) pool.spawn([gate] { gate->pass(); });
  ASSERT_TRUE(gate->wait_for(gate->waiting, 3));
  EXPECT_EQ(pool.workers(), 3u);
  EXPECT_EQ(pool.queued(), std::size_t(kTasks - 3));
  gate->release();
  ASSERT_TRUE(gate->wait_for(gate->passed, kTasks));
  EXPECT_LE(pool.workers(), 3u);
}

// A thread starter that refuses while `refuse` is set, as the system does at a task limit.
struct FlakyStarter {
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  WorkerPool::ThreadStarter starter() const {
    return [refuse = refuse, started = started](std::function<void()> body) {
      if (*refuse) throw std::system_error(EAGAIN, std::generic_category());
      ++*started;
      std::thread(std::move(body)).detach();
    };
  }
};

TEST(WorkerPool, ATaskNoWorkerCanTakeIsRefusedAndThePoolStaysUsable) {
  FlakyStarter threads;
  WorkerPool pool(2, 30s, threads.starter());
  *threads.refuse = true;
  auto captured = std::make_shared<int>(0);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  try {
    pool.spawn([captured, ran] { *ran = true; });
    FAIL() << "the task was taken without a worker";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string(kWorkerUnavailable) + ": " + std::strerror(EAGAIN));
  }
  EXPECT_FALSE(*ran);
  EXPECT_EQ(captured.use_count(), 1) << "the refused task still holds what it captured";
  EXPECT_EQ(pool.workers(), 0u);
  EXPECT_EQ(pool.queued(), 0u);

  // Once threads can be made again, the same pool serves.
  *threads.refuse = false;
  auto done = std::make_shared<std::promise<void>>();
  auto served = done->get_future();
  pool.spawn([done] { done->set_value(); });
  EXPECT_EQ(served.wait_for(60s), std::future_status::ready);
}

TEST(WorkerPool, WhenNoFurtherWorkerCanStartTheTaskWaitsForARunningOne) {
  FlakyStarter threads;
  WorkerPool pool(4, 30s, threads.starter());
  auto gate = std::make_shared<Gate>();
  pool.spawn([gate] { gate->pass(); });
  ASSERT_TRUE(gate->wait_for(gate->waiting, 1));
  *threads.refuse = true;
  auto done = std::make_shared<std::promise<void>>();
  auto served = done->get_future();
  EXPECT_NO_THROW(pool.spawn([done] { done->set_value(); }));
  EXPECT_EQ(pool.queued(), 1u);
  gate->release();
  EXPECT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(*threads.started, 1);
}

TEST(WorkerPool, ATaskThatThrowsIsLoggedAndItsWorkerGoesOn) {
  test::CapturedLog log;
  WorkerPool pool(1);
  pool.spawn([] { throw Error("the keyring went away"); });
  pool.spawn([] { throw 42; });
  auto done = std::make_shared<std::promise<void>>();
  auto served = done->get_future();
  pool.spawn([done] { done->set_value(); });
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_NE(log.text().find("a worker task failed: the keyring went away"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("a worker task failed with a non-standard exception"),
            std::string::npos)
      << log.text();
}

// Each lane has its own workers: a lane held up by hung calls leaves the others serving.
TEST(WorkerPool, AHeldUpLaneLeavesTheOthersServing) {
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 50; ++i) lane_pool(Lane::Network).spawn([gate] { gate->pass(); });
  for (Lane lane : {Lane::Local, Lane::Tracking, Lane::Exit, Lane::Background}) {
    auto done = std::make_shared<std::promise<void>>();
    auto served = done->get_future();
    lane_pool(lane).spawn([done] { done->set_value(); });
    EXPECT_EQ(served.wait_for(60s), std::future_status::ready) << int(lane);
  }
  gate->release();
  ASSERT_TRUE(gate->wait_for(gate->passed, 50));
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
