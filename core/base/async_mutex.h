#pragma once
// A mutual-exclusion lock for coroutine tasks: waiting suspends the task, not
// its thread, and waiters are served in arrival order. It is a semaphore with
// one permit.

#include <boost/asio/awaitable.hpp>

#include "core/base/async_semaphore.h"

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
  boost::asio::awaitable<Guard> lock() {
    AsyncSemaphore::Permit permit = co_await permits_.acquire();
    co_return Guard(std::move(permit));
  }

  bool is_locked() const { return permits_.available() == 0; }

 private:
  AsyncSemaphore permits_{1};
};
