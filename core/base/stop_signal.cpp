/*
 * Ties a task to a stop signal by racing the two and hands the race to the owned tasks.
 */
#include "core/base/stop_signal.h"

#include "core/base/owned_tasks.h"
#include "core/base/race.h"

namespace base {

void spawn_until_stopped(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                         std::shared_ptr<StopSignal> signal) {
  // The signal is passed as a parameter, not captured: parameters live in the coroutine's frame,
  // so the signal lasts as long as the wait on it, while a capture would go with the closure when
  // this function returns.
  auto until_stopped = [](boost::asio::awaitable<void> task,
                          std::shared_ptr<StopSignal> signal) -> boost::asio::awaitable<void> {
    co_await race(std::move(task), signal->wait());
  };
  spawn_owned(executor, until_stopped(std::move(task), std::move(signal)));
}

}  // namespace base
