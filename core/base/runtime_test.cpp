#include "core/base/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

namespace base {

namespace {
boost::asio::awaitable<std::size_t> measure_on_pool(std::string text) {
  auto work = [text = std::move(text)] { return text.size(); };
  co_return co_await base::blocking(std::move(work));
}
}  // namespace

// Work that owns memory crosses to the pool and back without being freed twice.
TEST(BlockingWork, CarriesWorkThatOwnsMemory) {
  boost::asio::io_context io;
  auto result =
      boost::asio::co_spawn(io, measure_on_pool(std::string(200, 'x')), boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 200u);
}

}  // namespace base
