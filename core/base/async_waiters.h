#pragma once
// The waiting side of the async locks. A task that cannot have its lock (or
// permit) yet becomes one waiter in the lock's queue, and the first of three
// things decides its wait: the lock handed to it, its deadline, or the
// cancellation of the awaiting operation (as `||` of Asio's awaitable
// operators does to the loser). Whoever decides resumes the task, always by
// posting to the task's own executor, so a lock may be let go on any thread.
//
// A lock that uses these keeps a queue of `LockWaiter`s and offers:
//   void enqueue(const std::shared_ptr<LockWaiter>&)  takes the lock for the
//     waiter (claiming it first) when it can, else queues it; a waiter
//     already decided is neither;
//   void withdraw(const LockWaiter*)  takes a decided waiter off the queue.
// Both are called without the lock's own mutex held. The lock itself hands
// itself on by popping a waiter and claiming it; a waiter whose claim fails
// was decided by its deadline or a cancellation and is skipped.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace base {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class LockWaiter {
 public:
  explicit LockWaiter(bool shared) : shared_(shared) {}
  LockWaiter(const LockWaiter&) = delete;
  LockWaiter& operator=(const LockWaiter&) = delete;
  virtual ~LockWaiter() = default;

  // What a reader/writer lock's waiter asks for; other locks ignore it.
  bool shared() const { return shared_; }
  // True for the one caller that decides this wait.
  bool claim() { return !decided_.exchange(true); }
  bool decided() const { return decided_.load(); }
  // Resumes the task with whether it got the lock; only the claimer calls it.
  virtual void resume(bool granted) = 0;

 private:
  const bool shared_;
  std::atomic<bool> decided_{false};
};

namespace waiting {

template <class Queue>
void give_up(Queue* queue, const std::shared_ptr<LockWaiter>& waiter) {
  if (!waiter->claim()) return;
  // The task has not resumed yet, so the lock it waits on is still there.
  queue->withdraw(waiter.get());
  waiter->resume(false);
}

template <class Handler>
class HandlerWaiter final : public LockWaiter {
 public:
  HandlerWaiter(Handler handler, bool shared)
      : LockWaiter(shared),
        handler_(std::move(handler)),
        executor_(boost::asio::get_associated_executor(handler_)),
        slot_(boost::asio::get_associated_cancellation_slot(handler_)) {}

  // Set before the waiter is queued; only resume() touches it afterwards.
  std::shared_ptr<boost::asio::steady_timer> timer;

  const auto& executor() const { return executor_; }
  auto& slot() { return slot_; }

  void resume(bool granted) override {
    boost::asio::post(executor_, [handler = std::move(handler_), timer = std::move(this->timer),
                                  slot = slot_, granted]() mutable {
      if (timer) timer->cancel();
      if (slot.is_connected()) slot.clear();
      std::move(handler)(granted);
    });
  }

 private:
  Handler handler_;
  boost::asio::associated_executor_t<Handler> executor_;
  boost::asio::associated_cancellation_slot_t<Handler> slot_;
};

template <class Queue>
struct Canceller {
  std::weak_ptr<LockWaiter> waiter;
  Queue* queue;
  void operator()(boost::asio::cancellation_type) {
    if (auto held = waiter.lock()) give_up(queue, held);
  }
};

}  // namespace waiting

// Waits in `queue` until it hands the lock over (true), or the deadline
// passes or the wait is cancelled first (false). The caller keeps the lock
// alive until this returns, and awaits it as a statement of its own
// (`bool granted = co_await ...;`): g++ 12 resumes a dead frame when this
// awaitable is a temporary awaited inside an `if` condition.
template <class Queue>
boost::asio::awaitable<bool> wait_in_queue(Queue& queue, Deadline deadline, bool shared = false) {
  // The initiation captures only plain values: a closure in a co_await
  // expression may be destroyed twice by g++ 12.
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      [queue = &queue, deadline, shared](auto handler) {
        using Waiter = waiting::HandlerWaiter<decltype(handler)>;
        auto waiter = std::make_shared<Waiter>(std::move(handler), shared);
        std::shared_ptr<LockWaiter> entry = waiter;
        // The timer and the canceller are in place before the waiter is
        // queued, so nothing that hands the lock over meets them half made.
        if (deadline != kNoDeadline) {
          waiter->timer = std::make_shared<boost::asio::steady_timer>(waiter->executor(), deadline);
          waiter->timer->async_wait(
              [queue, entry](const boost::system::error_code&) { waiting::give_up(queue, entry); });
        }
        if (waiter->slot().is_connected())
          waiter->slot().template emplace<waiting::Canceller<Queue>>(
              waiting::Canceller<Queue>{entry, queue});
        queue->enqueue(entry);
      },
      boost::asio::use_awaitable);
}

}  // namespace base
