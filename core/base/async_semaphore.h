#pragma once
// A counting semaphore for coroutine tasks: waiting suspends the task, not
// its thread; waiters are served first come, first served. A wait may have a
// deadline and may be cancelled (a cancelled or expired wait gets an empty
// permit); permits may be given back on any thread.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/async_waiters.h"

namespace base {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    bool owns() const { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }

   private:
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

  // A permit when one is free and nobody waits; an empty one otherwise.
  Permit try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !waiters_.empty()) return Permit();
    --available_;
    return Permit(this);
  }

  // Waits for a permit; an empty one when the wait was cancelled.
  boost::asio::awaitable<Permit> acquire() { return acquire_until(base::kNoDeadline); }

  // Waits for a permit until `deadline`; an empty one when it passed first
  // or the wait was cancelled. A free permit is taken at once, without
  // suspending the task.
  boost::asio::awaitable<Permit> acquire_until(base::Deadline deadline) {
    if (Permit free = try_acquire(); free.owns()) co_return std::move(free);
    const bool granted = co_await base::wait_in_queue(*this, deadline);
    co_return granted ? Permit(this) : Permit();
  }

 private:
  template <class Queue>
  friend void base::waiting::give_up(Queue*, const std::shared_ptr<base::LockWaiter>&);
  template <class Queue>
  friend boost::asio::awaitable<bool> base::wait_in_queue(Queue&, base::Deadline, bool);

  void enqueue(const std::shared_ptr<base::LockWaiter>& waiter) {
    std::unique_lock lock(mutex_);
    if (waiter->decided()) return;
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push_back(waiter);
      return;
    }
    if (!waiter->claim()) return;
    --available_;
    lock.unlock();
    waiter->resume(true);
  }

  void withdraw(const base::LockWaiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [waiter](const auto& entry) { return entry.get() == waiter; });
  }

  // A returned permit goes straight to the first waiter still waiting, if any.
  void give_back() {
    std::unique_lock lock(mutex_);
    while (!waiters_.empty()) {
      auto next = std::move(waiters_.front());
      waiters_.pop_front();
      if (!next->claim()) continue;
      lock.unlock();
      next->resume(true);
      return;
    }
    ++available_;
  }

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::shared_ptr<base::LockWaiter>> waiters_;
};

}  // namespace base
