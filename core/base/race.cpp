/*
 * Builds the waits from Asio's || and && operators on awaitables; the time limit is itself a race
 * between the task and a timer.
 */
#include "core/base/race.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The operator waits for the first success: a task that throws does not win, and an exception
// leaves only when both have thrown. The variant's index names the winner.
asio::awaitable<int> race(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto outcome = co_await (std::move(first) || std::move(second));
  co_return static_cast<int>(outcome.index());
}

asio::awaitable<bool> within(std::chrono::steady_clock::duration limit,
                             asio::awaitable<void> task) {
  // The timer counts from here and lives in this frame, so it outlasts the race that refers to it.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // as_tuple turns the cancelled wait's error into a value, so a timer that loses ends without
  // throwing.
  auto expire = [](asio::steady_timer& deadline) -> asio::awaitable<void> {
    co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  co_return co_await race(std::move(task), expire(deadline)) == 0;
}

// If one throws, the other is cancelled and the exception is passed on.
asio::awaitable<void> both(asio::awaitable<void> first, asio::awaitable<void> second) {
  co_await (std::move(first) && std::move(second));
}

}  // namespace base
