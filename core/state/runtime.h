#pragma once
// The core's asynchronous runtime: one io_context for the tasks, one shared
// pool for blocking work (files, archives, hashing, transfers).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace runtime {

// The shared pool for blocking work, created on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {
// A plain coroutine that owns `work` as its parameter. (A capturing lambda
// coroutine handed to co_spawn has its captures destroyed twice by g++ 12.)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> call_blocking(F work) {
  co_return work();
}
}  // namespace detail

// Runs `work` on the blocking pool and resumes the awaiting task with its result.
// Pass a named callable: g++ 12 destroys a lambda written inside the co_await
// expression twice.
template <class F>
auto blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  co_return co_await boost::asio::co_spawn(blocking_pool(), detail::call_blocking(std::move(work)),
                                           boost::asio::use_awaitable);
}

}  // namespace runtime
