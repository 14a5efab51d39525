/*
 * Lets one coroutine at a time hold a lock, represented by a movable Guard that releases it on
 * destruction. lock() awaits async_acquire, which either claims the free lock or queues the
 * completion handler; Guard::release calls unlock, which resumes the oldest waiter or marks the
 * lock free. The std::mutex inside protects only the flag and the queue and is never held while a
 * task waits. The AsyncMutex must outlive its guards, since they keep a raw pointer to it.
 */
#pragma once
// A mutual-exclusion lock for coroutine tasks: waiting suspends the task, not
// its thread. Ownership passes straight to the next waiter on release.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    // Adopts a lock that is already held; it acquires nothing itself.
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return owner_ != nullptr; }
    void release() {
      // Clears owner_ before unlocking, so a second release or the destructor does nothing.
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes the lock when free; an empty guard when it is held.
  Guard try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

  template <class Token>
  auto async_acquire(Token&& token) {
    // Completion means the caller owns the lock but has no Guard yet, so it must create one, as
    // lock() does.
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            auto executor = boost::asio::get_associated_executor(handler);
            // Posted rather than called, so the handler does not run inside this call, and mutex_
            // is already released.
            boost::asio::post(executor, std::move(handler));
            return;
          }
          waiters_.push_back(std::make_unique<Waiter<decltype(handler)>>(std::move(handler)));
        },
        token);
  }

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock() {
    co_await async_acquire(boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // locked_ stays true during the handover, so try_lock cannot slip in before the waiter
    // resumes.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next->resume();
  }

  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Waiter final : WaiterBase {
    explicit Waiter(Handler h) : handler(std::move(h)) {}
    void resume() override {
      // Fetched before the handler is moved away, as it is looked up from the handler.
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, std::move(handler));
    }
    Handler handler;
  };

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<WaiterBase>> waiters_;
};
