// Owned tasks end at the stop: those that wait are cancelled where they
// wait, a late one at its first wait, and blocking work is given its patience.

#include "core/base/owned_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "core/base/runtime.h"
#include "core/base/stop_signal.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits far longer than any test; counts its end, cancelled or not.
asio::awaitable<void> wait_long(std::atomic<int>* ended) {
  OnTaskEnd count{[ended] { ++*ended; }};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> end_at_once(std::atomic<int>* ended) {
  ++*ended;
  co_return;
}

TEST(OwnedTasks, TheStopCancelsWaitingTasksAndWaitsForTheirEnd) {
  asio::io_context io;
  std::atomic<int> ended = 0;
  spawn_owned(io.get_executor(), end_at_once(&ended));
  spawn_owned(io.get_executor(), wait_long(&ended));
  spawn_owned(asio::make_strand(io), wait_long(&ended));
  io.run_for(50ms);
  io.restart();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(owned_tasks_running(io.get_executor()), 2u);

  auto stopped = asio::co_spawn(io, stop_owned_tasks(io.get_executor(), 10s), asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(owned_tasks_running(io.get_executor()), 0u);

  // Started after the stop: cancelled at its first wait.
  io.restart();
  spawn_owned(io.get_executor(), wait_long(&ended));
  io.run_for(5s);
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(owned_tasks_running(io.get_executor()), 0u);
}

TEST(OwnedTasks, BlockingWorkPastThePatienceIsNotWaitedFor) {
  asio::io_context io;
  std::promise<void> release;
  std::atomic<int> ended = 0;
  auto held = [](std::shared_future<void> gate, std::atomic<int>* ended) -> asio::awaitable<void> {
    OnTaskEnd count{[ended] { ++*ended; }};
    auto work = [gate] { gate.wait(); };
    co_await blocking(std::move(work));
  };
  spawn_owned(io.get_executor(), held(release.get_future().share(), &ended));
  auto stopped = asio::co_spawn(io, stop_owned_tasks(io.get_executor(), 100ms), asio::use_future);
  while (stopped.wait_for(0s) != std::future_status::ready && io.run_one_for(5s)) {
  }
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(owned_tasks_running(io.get_executor()), 1u);
  release.set_value();
  io.restart();
  // Runs until the context has no work left: the pool thread that ran the
  // blocking step holds a tracked executor of `io` until it has handed the
  // result back, and `io` must outlive that.
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(owned_tasks_running(io.get_executor()), 0u);
}

TEST(OwnedTasks, TasksStoppedBySignalAreOwnedToo) {
  asio::io_context io;
  std::atomic<int> ended = 0;
  auto strand = asio::make_strand(io);
  auto signal = std::make_shared<StopSignal>(strand);
  spawn_until_stopped(strand, wait_long(&ended), signal);
  io.run_for(20ms);
  io.restart();
  EXPECT_EQ(owned_tasks_running(io.get_executor()), 1u);
  auto stopped = asio::co_spawn(io, stop_owned_tasks(io.get_executor(), 10s), asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(stopped.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace base
