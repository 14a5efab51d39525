#pragma once
// A stop request for the tasks of one strand: a background loop and the
// connection tasks it starts run until they end or the request comes, and
// the handle that owns them asks by stopping it (from that strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace base {

class StopSignal {
 public:
  explicit StopSignal(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool stopped() const { return stopped_; }
  // Returns once stop() was called, at once when it already was.
  boost::asio::awaitable<void> wait() {
    if (!stopped_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
};

// Runs `task` on `executor` until it ends or `signal` stops it; a stopped
// task is cancelled where it waits. It is owned (owned_tasks.h): the exit
// stops it too.
void spawn_until_stopped(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                         std::shared_ptr<StopSignal> signal);

// Runs its function however the enclosing task ends, cancellation included.
struct OnTaskEnd {
  std::function<void()> run;
  ~OnTaskEnd() {
    if (run) run();
  }
};

}  // namespace base
