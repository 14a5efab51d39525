#pragma once
// One-shot signals for the client's tasks, and the one way they wait: for
// the first of a few signals, or a deadline, whichever comes first.
//
// Firing may happen on any thread. A waiting task must run on a serialised
// executor (a strand, or an io_context run by one thread): its wake-up is
// posted there.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace host::link {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The earlier of `deadline` and `limit` from now.
Deadline limited(Deadline deadline, Clock::duration limit);

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every waiter; later waits end at once. Firing again does nothing.
  void fire();
  bool fired() const;

  struct Waiter;

 private:
  friend boost::asio::awaitable<std::optional<std::size_t>> wait_any(Deadline, Signal*, Signal*);
  // False when the signal has already fired.
  bool add(const std::shared_ptr<Waiter>& waiter);
  void remove(const Waiter* waiter);

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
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
