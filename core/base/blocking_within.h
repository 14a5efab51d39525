#pragma once
// Blocking work raced against a limit: the work runs on the blocking pool
// and the awaiting task goes on when it is done or when the limit passes,
// whichever comes first. Work abandoned at its limit still runs to its end
// (it must end by itself, through its own time-outs); its result then goes
// to `abandoned`, on the pool's thread, so that a late success can be undone.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/base/runtime.h"

namespace base {

template <class F, class T = std::invoke_result_t<F>>
boost::asio::awaitable<std::optional<T>> blocking_within(F work, std::chrono::milliseconds limit,
                                                         std::function<void(T&)> abandoned = {}) {
  namespace asio = boost::asio;
  using namespace boost::asio::experimental::awaitable_operators;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  // The channel lives in this frame, so it never outlives the awaiting
  // task's execution context; the work reaches it only while `waiting`.
  struct Shared {
    std::mutex mutex;
    Channel* channel = nullptr;
    std::function<void(T&)> abandoned;
  };
  auto executor = co_await asio::this_coro::executor;
  Channel channel(executor, 1);
  auto shared = std::make_shared<Shared>();
  shared->channel = &channel;
  shared->abandoned = std::move(abandoned);
  struct StopWaiting {
    Shared& shared;
    ~StopWaiting() {
      std::lock_guard lock(shared.mutex);
      shared.channel = nullptr;
    }
  };
  asio::post(blocking_pool(), [shared, work = std::move(work)]() mutable {
    T result = work();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->channel) {
        shared->channel->try_send(boost::system::error_code(), std::move(result));
        return;
      }
    }
    if (shared->abandoned) shared->abandoned(result);
  });
  StopWaiting stop_waiting{*shared};
  asio::steady_timer deadline(executor, limit);
  auto outcome = co_await (channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::get<1>(std::get<0>(std::move(outcome)));
  std::optional<T> late;
  {
    std::lock_guard lock(shared->mutex);
    shared->channel = nullptr;
    // A result that came in the meantime sits in the channel: abandoned too.
    channel.try_receive([&](boost::system::error_code, T result) { late = std::move(result); });
  }
  if (late && shared->abandoned)
    asio::post(blocking_pool(),
               [shared, result = std::move(*late)]() mutable { shared->abandoned(result); });
  co_return std::nullopt;
}

}  // namespace base
