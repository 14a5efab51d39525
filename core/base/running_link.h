#pragma once
// A background link (a host's or a joiner's accept loop and the connections
// it carries) and the one handle that owns it. The handle moves; dropping
// or replacing it asks the loop to end, on the loop's strand, without
// waiting. The loop says it has ended through `ended()`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "core/base/stop_signal.h"

namespace base {

// What the handle shares with its loop.
struct RunningLink {
  explicit RunningLink(boost::asio::any_io_executor executor)
      : executor(executor),
        stop(std::make_shared<StopSignal>(executor)),
        finished(std::make_shared<StopSignal>(executor)) {}
  boost::asio::any_io_executor executor;  // a strand: the loop and its tasks run on it
  std::shared_ptr<StopSignal> stop;       // the handle's request to end
  std::shared_ptr<StopSignal> finished;   // "stopped" once the loop has ended
  std::atomic<bool> alive{true};

  // From the loop, on its strand, however it ends.
  void ended() {
    alive = false;
    finished->stop();
  }
};

class RunningHandle {
 public:
  RunningHandle() = default;
  explicit RunningHandle(std::shared_ptr<RunningLink> link) : link_(std::move(link)) {}
  RunningHandle(RunningHandle&&) noexcept = default;
  RunningHandle& operator=(RunningHandle&& other) noexcept {
    if (this != &other) {
      stop();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  ~RunningHandle() { stop(); }

  // True while the link stands.
  bool alive() const { return link_ && link_->alive.load(); }

  // Asks the loop to end without waiting; the handle is empty afterwards.
  void stop() {
    if (!link_) return;
    std::shared_ptr<RunningLink> link = std::move(link_);
    link->alive = false;
    auto executor = link->executor;
    boost::asio::post(executor, [link = std::move(link)] { link->stop->stop(); });
  }

  // Asks the loop to end and waits until it has, at most `limit`.
  boost::asio::awaitable<void> stop_within(std::chrono::steady_clock::duration limit) {
    if (!link_) co_return;
    std::shared_ptr<RunningLink> link = link_;
    stop();
    // The signals belong to the loop's strand: the wait runs there.
    auto wait = [](std::shared_ptr<RunningLink> link,
                   std::chrono::steady_clock::duration limit) -> boost::asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      boost::asio::steady_timer timer(link->executor, limit);
      co_await (link->finished->wait() ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    };
    co_await boost::asio::co_spawn(link->executor, wait(link, limit), boost::asio::use_awaitable);
  }

 private:
  std::shared_ptr<RunningLink> link_;
};

}  // namespace base
