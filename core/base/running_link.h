#pragma once
// A background link (a host's or a joiner's accept loop and the connections
// it carries) and the one handle that owns it. The handle moves; dropping
// or replacing it asks the loop to end, on the loop's strand, without
// waiting. The loop says it has ended through `ended()`.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
  void stop();

  // Asks the loop to end and waits until it has, at most `limit`.
  boost::asio::awaitable<void> stop_within(std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<RunningLink> link_;
};

}  // namespace base
