#pragma once
// A mutual-exclusion lock for coroutine tasks: waiting suspends the task, not
// its thread, and waiters are served in arrival order. It is a semaphore with
// one permit. A wait may have a deadline and may be cancelled; either gives
// an empty guard.

#include <boost/asio/awaitable.hpp>

#include "core/base/async_semaphore.h"

namespace base {

class AsyncMutex {
 public:
  // Holds the lock until released or destroyed; empty when a try failed.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    bool owns_lock() const { return permit_.owns(); }
    void release() { permit_.release(); }

   private:
    AsyncSemaphore::Permit permit_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock when free; an empty guard when it is held.
  Guard try_lock() { return Guard(permits_.try_acquire()); }

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock() { return lock_until(base::kNoDeadline); }

  // Waits for the lock until `deadline`.
  boost::asio::awaitable<Guard> lock_until(base::Deadline deadline) {
    AsyncSemaphore::Permit permit = co_await permits_.acquire_until(deadline);
    co_return Guard(std::move(permit));
  }

  bool is_locked() const { return permits_.available() == 0; }

 private:
  AsyncSemaphore permits_{1};
};

}  // namespace base
