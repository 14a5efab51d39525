#include "host/link/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace host::link {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Tasks wait on a pool with no strand while the signal fires from another
// thread, some just as they begin to wait: every one wakes, and a wait that
// starts afterwards ends at once.
TEST(Signal, AFireFromAnotherThreadWakesEveryWaiterOnAnyExecutor) {
  for (int round = 0; round < 20; ++round) {
    asio::thread_pool pool(4);
    Signal signal;
    std::atomic<int> woken = 0;
    constexpr int kWaiters = 50;
    for (int i = 0; i < kWaiters; ++i)
      asio::co_spawn(
          pool,
          [&]() -> asio::awaitable<void> {
            const bool fired = co_await wait(signal, kNoDeadline);
            if (fired) ++woken;
          },
          asio::detached);
    signal.fire();
    signal.fire();  // a second fire does nothing
    pool.join();
    ASSERT_EQ(woken, kWaiters) << "round " << round;
    asio::io_context io;
    auto later = asio::co_spawn(io, wait(signal, Clock::now()), asio::use_future);
    io.run();
    EXPECT_TRUE(later.get());
  }
}

TEST(Signal, WaitingForEitherSaysWhichFiredOrThatTheDeadlineCame) {
  asio::io_context io;
  Signal first, second;
  auto either = [&](Deadline deadline) {
    return asio::co_spawn(io, wait_any(deadline, &first, &second), asio::use_future);
  };

  auto expired = either(Clock::now() + 20ms);
  io.run();
  ASSERT_EQ(expired.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(expired.get(), std::nullopt);

  io.restart();
  auto woken = either(kNoDeadline);
  io.run_for(20ms);
  EXPECT_NE(woken.wait_for(0s), std::future_status::ready);
  second.fire();
  // The wait on the other signal is given up, so the race ends.
  io.run();
  ASSERT_EQ(woken.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(woken.get(), std::optional<std::size_t>(1));
  EXPECT_FALSE(first.fired());

  first.fire();
  io.restart();
  auto both = either(kNoDeadline);
  io.run();
  ASSERT_EQ(both.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(both.get(), std::optional<std::size_t>(0));
}

}  // namespace

}  // namespace host::link
