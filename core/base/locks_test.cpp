#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>
#include <vector>

#include "core/base/async_mutex.h"
#include "core/base/guarded.h"
#include "core/base/runtime.h"

namespace base {

namespace asio = boost::asio;

TEST(Guarded, HolderThatFailsBreaksTheLockForGood) {
  Guarded<int> value(1);
  try {
    auto access = value.lock();
    ASSERT_TRUE(access);
    **access = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.broken());
  EXPECT_FALSE(value.lock().has_value());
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
  held.release();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Runtime, BlockingWorkResumesTheTaskWithItsResult) {
  asio::io_context io;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await base::blocking([] { return 41 + 1; }); },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
}

}  // namespace base
