#pragma once
// The request gate: any number of calls hold it together (shared), a release
// or exit step holds it alone (exclusive). Shared requests are never held
// back by a waiting exclusive one, so a stream of calls keeps a release out
// until it ends: a release is only for a quiet client anyway. It is the
// core's shared lock, with a time limit's failure for a wait that ran out.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "core/base/async_shared_mutex.h"
#include "host/link/failure.h"
#include "host/link/signal.h"

namespace host::link {

class RequestGate {
 public:
  // Waits until the gate is granted or the deadline passes.
  boost::asio::awaitable<Outcome<>> acquire(Deadline deadline, bool shared);
  boost::asio::awaitable<Outcome<>> lock_shared(Deadline deadline) {
    return acquire(deadline, true);
  }
  boost::asio::awaitable<Outcome<>> lock(Deadline deadline) { return acquire(deadline, false); }

  // Exclusive, only when nobody holds the gate; never waits.
  bool try_lock() { return lock_.try_lock(); }
  // Shared, when no exclusive holder is there; never waits.
  bool try_lock_shared() { return lock_.try_lock_shared(); }

  void release(bool shared) { shared ? lock_.unlock_shared() : lock_.unlock(); }
  void unlock_shared() { release(true); }
  void unlock() { release(false); }

 private:
  base::AsyncSharedMutex lock_;
};

// Holds the gate from a successful acquire until it goes away.
class GateHold {
 public:
  GateHold() = default;
  GateHold(RequestGate& gate, bool shared) : gate_(&gate), shared_(shared) {}
  GateHold(GateHold&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)), shared_(other.shared_) {}
  GateHold& operator=(GateHold&&) = delete;
  ~GateHold() {
    if (gate_) gate_->release(shared_);
  }

 private:
  RequestGate* gate_ = nullptr;
  bool shared_ = true;
};

}  // namespace host::link
