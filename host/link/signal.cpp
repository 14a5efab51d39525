#include "host/link/signal.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::link {

namespace asio = boost::asio;

Deadline limited(Deadline deadline, Clock::duration limit) {
  Deadline now = Clock::now();
  if (deadline <= now) return deadline;
  return deadline - now < limit ? deadline : now + limit;
}

// A waiting task sleeps on a timer set to its deadline; a signal that fires
// first cancels that timer on the task's own executor. The timer is shared,
// so a wake-up that arrives after the task has moved on touches nothing gone.
struct Signal::Waiter {
  std::shared_ptr<asio::steady_timer> timer;
  asio::any_io_executor executor;
  std::atomic<bool> woken{false};

  void wake() {
    if (woken.exchange(true)) return;
    asio::post(executor, [timer = timer] { timer->cancel(); });
  }
};

void Signal::fire() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    woken.swap(waiters_);
  }
  for (auto& waiter : woken) waiter->wake();
}

bool Signal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool Signal::add(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (fired_) return false;
  waiters_.push_back(waiter);
  return true;
}

void Signal::remove(const Waiter* waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [waiter](const auto& entry) { return entry.get() == waiter; });
}

asio::awaitable<std::optional<std::size_t>> wait_any(Deadline deadline, Signal* first,
                                                     Signal* second) {
  Signal* const signals[2] = {first, second};
  const std::size_t count = second ? 2 : 1;
  auto first_fired = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < count; ++i)
      if (signals[i]->fired()) return i;
    return std::nullopt;
  };
  // Most waits find their signal already fired.
  if (auto fired = first_fired()) co_return fired;

  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Signal::Waiter>();
  waiter->timer = std::make_shared<asio::steady_timer>(executor, deadline);
  waiter->executor = executor;
  bool all_added = true;
  for (std::size_t i = 0; i < count && all_added; ++i) all_added = signals[i]->add(waiter);
  if (all_added) {
    boost::system::error_code ignored;
    co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  for (std::size_t i = 0; i < count; ++i) signals[i]->remove(waiter.get());
  co_return first_fired();
}

asio::awaitable<bool> wait(Signal& signal, Deadline deadline) {
  auto fired = co_await wait_any(deadline, &signal);
  co_return fired.has_value();
}

asio::awaitable<void> sleep_until(Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace host::link
