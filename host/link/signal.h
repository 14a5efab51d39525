#pragma once
// One-shot signals for the client's tasks, and the one way they wait: for
// the first of a few signals, or a deadline, whichever comes first.
//
// Firing may happen on any thread; a waiter's wake-up is posted to its own
// executor. A signal is the core's shared lock held exclusively until it
// fires: a wait takes it shared and lets it go at once, so every waiter
// wakes at the fire and every later wait ends at once.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

#include "core/base/async_shared_mutex.h"

namespace host::link {

using Clock = std::chrono::steady_clock;
using Deadline = base::Deadline;
inline constexpr Deadline kNoDeadline = base::kNoDeadline;

// The earlier of `deadline` and `limit` from now.
Deadline limited(Deadline deadline, Clock::duration limit);

class Signal {
 public:
  Signal() { (void)held_until_fired_.try_lock(); }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every waiter; later waits end at once. Firing again does nothing.
  void fire() {
    if (!fired_.exchange(true)) held_until_fired_.unlock();
  }
  bool fired() const { return fired_.load(); }

  // True when the signal fired before the deadline (and the wait was not
  // cancelled).
  boost::asio::awaitable<bool> wait_until(Deadline deadline);

 private:
  base::AsyncSharedMutex held_until_fired_;
  std::atomic<bool> fired_ = false;
};

// 0 when `first` fired, 1 when `second` (if given) fired, nothing when the
// deadline came first. The caller keeps the signals alive until it returns.
boost::asio::awaitable<std::optional<std::size_t>> wait_any(Deadline deadline, Signal* first,
                                                            Signal* second = nullptr);

// True when `signal` fired before the deadline.
boost::asio::awaitable<bool> wait(Signal& signal, Deadline deadline);

// Returns at the deadline.
boost::asio::awaitable<void> sleep_until(Deadline deadline);

}  // namespace host::link
