#pragma once
// The core's asynchronous runtime: one io_context for the tasks (network
// transfers wait on it), one shared pool for blocking work (files, archives,
// hashing, flushes, renames).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace base {

// The shared pool for blocking work, created on first use.
boost::asio::thread_pool& blocking_pool();
// How many threads that pool has.
unsigned blocking_threads();

// The work runs to its end whatever its awaiting task is asked: a
// cancellation handed on to it would throw out of the pool's thread once the
// work returned. The awaiting task sees its cancellation at its next wait.
inline auto uncancelled() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                             boost::asio::use_awaitable);
}

// Runs `work` on the blocking pool and resumes the awaiting task with its result.
//
// g++ 12 destroys a closure twice when the closure is a temporary in a
// full-expression that contains co_await (here and at call sites alike), so
// a closure that owns memory is named before it is awaited on:
//   auto work = [path] { ... };
//   auto result = co_await base::blocking(std::move(work));
template <class F>
auto blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  auto operation = boost::asio::co_spawn(blocking_pool(), std::move(task), uncancelled());
  co_return co_await std::move(operation);
}

// The same through `executor`, for example a strand of the blocking pool
// that keeps the work on one file in order.
template <class Executor, class F>
auto blocking_on(Executor executor, F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); };
  auto operation = boost::asio::co_spawn(executor, std::move(task), uncancelled());
  co_return co_await std::move(operation);
}

}  // namespace base
