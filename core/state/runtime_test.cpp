/*
 * Checks that a callable with owning captures travels through runtime::blocking to the pool,
 * yields its result and is released once.
 */
#include "core/state/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>

namespace {
boost::asio::awaitable<std::size_t> measure_on_pool(std::string text, std::shared_ptr<int> owner) {
  auto work = [text = std::move(text), owner = std::move(owner)] { return text.size(); };
  co_return co_await runtime::blocking(std::move(work));
}
}  // namespace

TEST(Blocking, RunsACapturingCallableOnceAndReleasesItOnce) {
  auto owner = std::make_shared<int>(1);
  boost::asio::io_context io;
  // A heap-held text: destroying the capture twice would be caught by the sanitizer.
  auto future = boost::asio::co_spawn(io, measure_on_pool(std::string(64, 'x'), owner),
                                      boost::asio::use_future);
  // Returns when the spawned task has finished, so get() below does not wait.
  io.run();
  EXPECT_EQ(future.get(), 64u);
  // A count above 1 would mean a copy of the capture is still alive.
  EXPECT_EQ(owner.use_count(), 1) << "the callable is released after the work";
}
