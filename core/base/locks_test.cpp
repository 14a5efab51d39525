/*
 * Checks who gets a lock, in what order and on which thread, for the guarded value, the coroutine
 * mutex, semaphore and shared mutex, and ends with the blocking helper. Most tests take the lock
 * directly, spawn coroutines that queue behind it, drive an io_context for a bounded time, then
 * release and drive it again. Spawned coroutines make no progress until their context runs. A
 * context that ran out of work stays stopped until restart(), so that call comes before a further
 * run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async_mutex.h"
#include "core/base/async_shared_mutex.h"
#include "core/base/guarded.h"
#include "core/base/runtime.h"

namespace base {

namespace asio = boost::asio;

TEST(Guarded, HolderThatFailsBreaksTheLockForGood) {
  Guarded<int> value(1);
  try {
    // The handle must still be alive at the throw: its destruction during unwinding is what breaks
    // the lock.
    auto access = value.lock();
    ASSERT_TRUE(access);
    **access = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.broken());
  EXPECT_FALSE(value.lock().has_value());
  // Asked twice, to show the refusal lasts and is not reported just once.
  EXPECT_FALSE(value.lock().has_value());
}

TEST(Guarded, OrdinaryReleaseKeepsTheLockUsable) {
  Guarded<std::vector<int>> list;
  { (*list.lock())->push_back(1); }
  { (*list.lock())->push_back(2); }
  EXPECT_EQ(**list.lock(), (std::vector<int>{1, 2}));
}

TEST(AsyncMutex, WaitersSuspendAndRunInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The guard lives across the timer wait below, so the next task has to be handed the
          // lock and cannot simply find it free.
          auto guard = co_await mutex.lock();
          order.push_back(i);
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
  }
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());  // all three wait while the lock is held
  // Unlike std::unique_lock::release(), this gives the lock up, and the queued tasks can then run.
  held.release();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(mutex.is_locked());
}

using namespace std::chrono_literals;

// A negative wait gives a deadline that has already passed.
Deadline in(std::chrono::steady_clock::duration wait) {
  return std::chrono::steady_clock::now() + wait;
}

TEST(AsyncSemaphore, AWaitThatRunsOutLeavesTheQueueAndThePermitGoesToTheNext) {
  asio::io_context io;
  AsyncSemaphore permits(1);
  auto held = permits.try_acquire();
  ASSERT_TRUE(held.owns());
  auto spawn = [&](Deadline deadline) {
    return asio::co_spawn(
        io,
        [&, deadline]() -> asio::awaitable<bool> {
          auto permit = co_await permits.acquire_until(deadline);
          co_return permit.owns();
        },
        asio::use_future);
  };
  // This wait queues ahead of the patient one. If its entry stayed behind after the deadline, the
  // released permit could go to it and the patient wait would never end.
  auto expiring = spawn(in(10ms));
  auto patient = spawn(kNoDeadline);
  auto already_past = spawn(in(-1s));
  io.run_for(200ms);
  ASSERT_EQ(expiring.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(expiring.get());
  ASSERT_EQ(already_past.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(already_past.get());
  EXPECT_NE(patient.wait_for(0s), std::future_status::ready);

  held.release();
  io.restart();
  io.run();
  EXPECT_TRUE(patient.get());
  // The permit went back when the patient coroutine ended and destroyed it.
  EXPECT_EQ(permits.available(), 1u);
}

TEST(AsyncMutex, AWaitThatLosesARaceIsCancelledAndTakesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer soon(io, 5ms);
        // The operator cancels the loser and waits for it to finish; index 0 would mean the lock,
        // 1 the timer.
        auto first = co_await (mutex.lock() || soon.async_wait(asio::use_awaitable));
        winner = first.index();
      },
      asio::detached);
  io.run_for(2s);
  ASSERT_EQ(winner, 1u);  // the timer won and the lock's wait ended with it
  held.release();
  // A cancelled wait still in the queue would be handed the lock here and leave it locked.
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, ALockLetGoOnAnotherThreadWakesTheWaiterOnItsOwnExecutor) {
  asio::io_context io;
  // Without the guard, run() could return on the runner thread before any task is spawned.
  auto keep = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto woken_on = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::thread::id> {
        // The deadline turns a lost wake-up into a failed expectation instead of a test that
        // hangs.
        auto guard = co_await mutex.lock_until(in(30s));
        EXPECT_TRUE(guard.owns_lock());
        co_return std::this_thread::get_id();
      },
      asio::use_future);
  // Once this has run, the task above waits in the lock's queue.
  asio::post(io, asio::use_future).get();
  held.release();
  // The release happened on the test's thread, so matching the runner's id shows the waiter was
  // not resumed inside release().
  EXPECT_EQ(woken_on.get(), runner.get_id());
  // Must come before join(), since run() does not return while the guard holds work.
  keep.reset();
  runner.join();
}

class SharedLock : public ::testing::Test {
 protected:
  // The future tells whether the lock was granted. No guard is involved, so the test must unlock
  // each grant itself.
  std::future<bool> ask(bool shared, Deadline deadline) {
    return asio::co_spawn(io, shared ? lock.lock_shared_until(deadline) : lock.lock_until(deadline),
                          asio::use_future);
  }
  // Runs what is ready and says which of `asks` have ended.
  std::string ended(std::vector<std::future<bool>*> asks) {
    io.restart();
    io.run_for(50ms);
    std::string marks;
    // A '+' means the wait ended, granted or timed out; only get() tells which. A future already
    // read with get() has no state left and must not be passed in.
    for (auto* ask : asks) marks += ask->wait_for(0s) == std::future_status::ready ? '+' : '-';
    return marks;
  }

  asio::io_context io;
  AsyncSharedMutex lock;
};

TEST_F(SharedLock, SharedHoldersAreNeverHeldBackByAWaitingExclusiveOne) {
  auto first = ask(true, kNoDeadline);
  EXPECT_EQ(ended({&first}), "+");
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(lock.try_lock());

  auto exclusive = ask(false, kNoDeadline);
  auto second = ask(true, kNoDeadline);
  EXPECT_EQ(ended({&exclusive, &second}), "-+");
  EXPECT_TRUE(lock.try_lock_shared());  // a third, beside the waiting exclusive

  // There are three shared holders by now: two unlocks leave one, and the exclusive wait ends only
  // after the third.
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_EQ(ended({&exclusive}), "-");
  lock.unlock_shared();
  EXPECT_EQ(ended({&exclusive}), "+");
  EXPECT_TRUE(exclusive.get());
  EXPECT_FALSE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
}

TEST_F(SharedLock, WhileHeldExclusivelySharedWaitersWaitAndGoTogether) {
  ASSERT_TRUE(lock.try_lock());
  auto expiring = ask(true, in(10ms));
  auto readers = std::vector<std::future<bool>>();
  for (int i = 0; i < 3; ++i) readers.push_back(ask(true, kNoDeadline));
  auto writer = ask(false, kNoDeadline);
  io.run_for(200ms);
  EXPECT_EQ(ended({&expiring, &readers[0], &readers[1], &readers[2], &writer}), "+----");
  EXPECT_FALSE(expiring.get());

  lock.unlock();
  EXPECT_EQ(ended({&readers[0], &readers[1], &readers[2], &writer}), "+++-");
  // One unlock for each reader; the writer gets in after the last.
  for (int i = 0; i < 3; ++i) lock.unlock_shared();
  EXPECT_EQ(ended({&writer}), "+");
  EXPECT_TRUE(writer.get());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
}

TEST_F(SharedLock, ExclusiveWaitersAreServedInArrivalOrderSkippingOnesThatGaveUp) {
  ASSERT_TRUE(lock.try_lock_shared());
  std::vector<int> order;
  auto writer = [&](int id, Deadline deadline) {
    asio::co_spawn(
        io,
        [&, id, deadline]() -> asio::awaitable<void> {
          const bool granted = co_await lock.lock_until(deadline);
          // A wait that timed out holds nothing, so it must leave without unlocking.
          if (!granted) co_return;
          order.push_back(id);
          // Passes the lock on: writer 1's unlock lets writer 3 in, past the expired 2.
          lock.unlock();
        },
        asio::detached);
  };
  writer(1, kNoDeadline);
  writer(2, in(10ms));
  writer(3, kNoDeadline);
  io.run_for(200ms);
  EXPECT_TRUE(order.empty());
  lock.unlock_shared();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// Many tasks on several threads take the lock both ways, some giving up at
// their deadlines: no exclusive holder ever meets another holder, every
// task ends, and the lock is free at the end.
TEST(SharedLockUnderLoad, HoldersNeverOverlapAndEveryWaitEnds) {
  asio::thread_pool pool(4);
  AsyncSharedMutex lock;
  std::atomic<int> shared_holders = 0, exclusive_holders = 0, overlaps = 0, ended = 0;
  constexpr int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) {
    const bool shared = i % 3 != 0;
    // Every fifth task gets a deadline of i microseconds: task 0 is due at once, task 395 after
    // 395, against holds of at least 100.
    const Deadline deadline = i % 5 == 0 ? in(std::chrono::microseconds(i)) : kNoDeadline;
    asio::co_spawn(
        asio::make_strand(pool),
        [&, shared, deadline]() -> asio::awaitable<void> {
          auto wait = shared ? lock.lock_shared_until(deadline) : lock.lock_until(deadline);
          const bool granted = co_await std::move(wait);
          if (granted) {
            auto& mine = shared ? shared_holders : exclusive_holders;
            ++mine;
            // Each holder counts itself before looking, so of two that overlap, the later one sees
            // the other.
            if (exclusive_holders > 1 || (exclusive_holders == 1 && shared_holders > 0)) ++overlaps;
            asio::steady_timer pause(co_await asio::this_coro::executor, 100us);
            co_await pause.async_wait(asio::use_awaitable);
            // Counted down before the unlock; otherwise the next holder could still see this one
            // and record a false overlap.
            --mine;
            shared ? lock.unlock_shared() : lock.unlock();
          }
          ++ended;
        },
        asio::detached);
  }
  // Returns once the pool has no work left, which keeps the locals captured by reference alive for
  // the tasks.
  pool.join();
  EXPECT_EQ(ended, kTasks);
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(lock.try_lock());
}

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResult) {
  asio::io_context io;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await base::blocking([] { return 41 + 1; }); },
      asio::detached);
  // Must keep running until the work's result is back, or `result` would still be 0.
  io.run();
  EXPECT_EQ(result, 42);
}

}  // namespace base
