#pragma once
// Where the reader thread leaves the requests it has read for the runtime to
// start. A runtime thread that has started a batch keeps watching for the
// next one for a short while before it goes back to the runtime: a host that
// asks again as soon as it has its answer then finds a thread awake, and the
// reader hands its requests over without waking one (on our machines a
// wake-up costs more than the whole answer). A batch that comes while no
// thread watches goes to the runtime as a task of its own, so two threads
// may start batches at once, as two runtime tasks would.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/rpc/request_parse.h"

namespace rpc {

// Held by a shared pointer: a runtime thread may still be watching when the
// reader has ended.
class RequestHandOff : public std::enable_shared_from_this<RequestHandOff> {
 public:
  // `start` runs on a runtime thread of `io` and must not wait for the
  // requests it starts. `watch` is how long a thread that started a batch
  // stays for the next; zero: not at all.
  RequestHandOff(boost::asio::io_context& io, std::function<void(std::vector<Request>)> start,
                 std::chrono::microseconds watch)
      : io_(io), start_(std::move(start)), watch_(watch) {}
  RequestHandOff(const RequestHandOff&) = delete;
  RequestHandOff& operator=(const RequestHandOff&) = delete;

  // From the reader thread; returns at once.
  void hand_over(std::vector<Request> batch);

 private:
  // On a runtime thread: starts what waits, then watches for more.
  void take();
  void post_take();
  bool wait_for_more() const;

  boost::asio::io_context& io_;
  const std::function<void(std::vector<Request>)> start_;
  const std::chrono::microseconds watch_;

  std::mutex mutex_;
  std::vector<Request> waiting_;      // under mutex_
  int watchers_ = 0;                  // runtime threads that take `waiting_` unasked
  bool posted_ = false;               // a take() is on its way to the runtime
  std::atomic<bool> arrived_{false};  // something came while watched
};

}  // namespace rpc
