#pragma once
// Waits raced against each other, compiled once here: the operators that
// race awaitables generate a great deal of code wherever they are written,
// so a file that races plain awaitables calls these instead. A task that
// loses is cancelled where it waits, and the race returns once it has ended.

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace base {

// Runs both until the first ends; 0 when `first` ended first, 1 when `second` did.
boost::asio::awaitable<int> race(boost::asio::awaitable<void> first,
                                 boost::asio::awaitable<void> second);

// Runs `task` until it ends or `limit` passes; false when the limit came first.
boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit,
                                    boost::asio::awaitable<void> task);

// Runs both at once until each has ended.
boost::asio::awaitable<void> both(boost::asio::awaitable<void> first,
                                  boost::asio::awaitable<void> second);

}  // namespace base
