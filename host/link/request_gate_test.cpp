/*
 * Takes one gate through shared, exclusive and timed-out requests on an io_context that only the
 * test thread runs. It runs in short slices, so futures can be checked between steps, and each
 * step builds on the holds left by the one before.
 */
#include "host/link/request_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "host/link/sentences.h"

namespace host::link {

namespace {

using namespace std::chrono_literals;

TEST(RequestGate, CallsShareItAndAReleaseStepWaitsForThemAll) {
  boost::asio::io_context io;
  host::link::RequestGate gate;
  auto now = [] { return Clock::now(); };
  auto co = [&](auto task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  };

  auto first = co(gate.lock_shared(now() + 1s));
  io.run_for(50ms);
  ASSERT_TRUE(first.get());
  EXPECT_FALSE(gate.try_lock());

  // An exclusive request waits; calls that come meanwhile are not held back.
  auto exclusive = co(gate.lock(now() + 2s));
  auto second = co(gate.lock_shared(now() + 1s));
  // The context stops once it runs out of work, as it did after the first request, and a stopped
  // context runs nothing until it is restarted.
  io.restart();
  io.run_for(50ms);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(second.get());
  EXPECT_NE(exclusive.wait_for(0s), std::future_status::ready);

  // Two shared holds are out, from `first` and `second`; giving back one leaves the exclusive
  // request waiting.
  gate.unlock_shared();
  io.restart();
  io.run_for(50ms);
  EXPECT_NE(exclusive.wait_for(0s), std::future_status::ready);
  gate.unlock_shared();
  io.restart();
  io.run_for(50ms);
  ASSERT_EQ(exclusive.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(exclusive.get());

  // Held exclusively: a call waits until its deadline.
  auto refused = co(gate.lock_shared(now() + 100ms));
  io.restart();
  // 300 ms outlasts the 100 ms deadline, so the result is ready; get() on a pending future would
  // block the only thread that runs the context.
  io.run_for(300ms);
  auto outcome = refused.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().sentence, host::link::kDeadlineExceeded);
  EXPECT_EQ(outcome.error().kind, host::link::Why::kDeadline);
  EXPECT_FALSE(gate.try_lock());
  gate.unlock();
  // One unlock frees the gate entirely, so the timed-out request left no shared hold behind.
  EXPECT_TRUE(gate.try_lock());
}

}  // namespace

}  // namespace host::link
