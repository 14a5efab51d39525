/*
 * Builds waits with a deadline on the shared lock inside Signal. A single wait goes through
 * wait_until; wait_any runs up to two of them, then takes its answer from the signals' flags, not
 * from which wait ended.
 */
#include "host/link/signal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::link {

namespace asio = boost::asio;

Deadline limited(Deadline deadline, Clock::duration limit) {
  Deadline now = Clock::now();
  if (deadline <= now) return deadline;
  // Comparing the time left means `limit` is added only when it ends sooner: with 10 s left and a
  // limit of 3 s the result is now + 3 s, with 2 s left the deadline stays.
  return deadline - now < limit ? deadline : now + limit;
}

asio::awaitable<bool> Signal::wait_until(Deadline deadline) {
  // A fired signal gives true even when the deadline has already passed.
  if (fired()) co_return true;
  const bool granted = co_await held_until_fired_.lock_shared_until(deadline);
  if (granted) held_until_fired_.unlock_shared();
  co_return granted;
}

asio::awaitable<std::optional<std::size_t>> wait_any(Deadline deadline, Signal* first,
                                                     Signal* second) {
  // `first` is checked before `second`, so 0 is the answer when both have fired.
  auto first_fired = [&]() -> std::optional<std::size_t> {
    if (first->fired()) return 0;
    if (second && second->fired()) return 1;
    return std::nullopt;
  };
  // Most waits find their signal already fired.
  if (auto fired = first_fired()) co_return fired;
  if (!second) {
    co_await first->wait_until(deadline);
  } else {
    // The wait that ends first cancels the other.
    using namespace boost::asio::experimental::awaitable_operators;
    auto either = first->wait_until(deadline);
    auto other = second->wait_until(deadline);
    co_await (std::move(either) || std::move(other));
  }
  // A signal that fires just as the deadline ends the wait is still reported.
  co_return first_fired();
}

asio::awaitable<bool> wait(Signal& signal, Deadline deadline) {
  return signal.wait_until(deadline);
}

asio::awaitable<void> sleep_until(Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The timer's error lands here instead of being thrown, so a cancelled timer simply ends the
  // sleep early.
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace host::link
