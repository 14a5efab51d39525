#pragma once
// A shared (reader/writer) lock for coroutine tasks: any number of shared
// holders together, or one exclusive holder alone. Shared requests are
// never held back by a waiting exclusive one: a shared request waits only
// while an exclusive holder is there, so a steady stream of shared holders
// keeps an exclusive request waiting until it ends. Exclusive requests are
// served in arrival order. Waits may have a deadline and may be cancelled;
// the lock may be let go on any thread, and a waiter's wake-up is posted to
// its own executor.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/async_waiters.h"

namespace base {

class AsyncSharedMutex {
 public:
  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  // Exclusive, only when nobody holds the lock; never waits.
  bool try_lock() {
    std::lock_guard lock(mutex_);
    if (exclusive_ || shared_ > 0) return false;
    exclusive_ = true;
    return true;
  }
  // Shared, when no exclusive holder is there; never waits.
  bool try_lock_shared() {
    std::lock_guard lock(mutex_);
    if (exclusive_) return false;
    ++shared_;
    return true;
  }

  // True once the lock is held as asked; false when the deadline passed
  // first or the wait was cancelled. A lock that is free now is taken at
  // once, without suspending the task.
  boost::asio::awaitable<bool> lock_until(Deadline deadline) {
    if (try_lock()) co_return true;
    const bool granted = co_await wait_in_queue(*this, deadline, false);
    co_return granted;
  }
  boost::asio::awaitable<bool> lock_shared_until(Deadline deadline) {
    if (try_lock_shared()) co_return true;
    const bool granted = co_await wait_in_queue(*this, deadline, true);
    co_return granted;
  }

  void unlock() {
    std::unique_lock lock(mutex_);
    exclusive_ = false;
    hand_on(std::move(lock));
  }
  void unlock_shared() {
    std::unique_lock lock(mutex_);
    --shared_;
    hand_on(std::move(lock));
  }

 private:
  template <class Queue>
  friend void waiting::give_up(Queue*, const std::shared_ptr<LockWaiter>&);
  template <class Queue>
  friend boost::asio::awaitable<bool> wait_in_queue(Queue&, Deadline, bool);

  void enqueue(const std::shared_ptr<LockWaiter>& waiter) {
    std::unique_lock lock(mutex_);
    if (waiter->decided()) return;
    const bool free_now = waiter->shared() ? !exclusive_ : !exclusive_ && shared_ == 0;
    if (!free_now) {
      waiters_.push_back(waiter);
      return;
    }
    if (!waiter->claim()) return;
    if (waiter->shared())
      ++shared_;
    else
      exclusive_ = true;
    lock.unlock();
    waiter->resume(true);
  }

  void withdraw(const LockWaiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [waiter](const auto& entry) { return entry.get() == waiter; });
  }

  // With no exclusive holder left, every shared waiter gets the lock; with
  // nobody left, the first exclusive waiter still waiting does.
  void hand_on(std::unique_lock<std::mutex> lock) {
    if (exclusive_) return;
    std::vector<std::shared_ptr<LockWaiter>> granted;
    std::erase_if(waiters_, [&](const std::shared_ptr<LockWaiter>& waiter) {
      if (!waiter->shared()) return false;
      if (waiter->claim()) {
        ++shared_;
        granted.push_back(waiter);
      }
      return true;
    });
    while (shared_ == 0 && !exclusive_ && !waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      if (!next->claim()) continue;
      exclusive_ = true;
      granted.push_back(std::move(next));
    }
    lock.unlock();
    for (auto& waiter : granted) waiter->resume(true);
  }

  std::mutex mutex_;
  std::size_t shared_ = 0;
  bool exclusive_ = false;
  std::deque<std::shared_ptr<LockWaiter>> waiters_;
};

}  // namespace base
