#include "host/link/request_gate.h"

namespace host::link {

boost::asio::awaitable<Outcome<>> RequestGate::acquire(Deadline deadline, bool shared) {
  for (;;) {
    if (Clock::now() >= deadline) co_return failure(timed_out());
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lock(mu_);
      if (!exclusive_ && (shared || readers_ == 0)) {
        if (shared)
          ++readers_;
        else
          exclusive_ = true;
        co_return Outcome<>();
      }
      if (!changed_) changed_ = std::make_shared<Signal>();
      changed = changed_;
    }
    if (!co_await wait(*changed, deadline)) co_return failure(timed_out());
  }
}

bool RequestGate::try_lock() {
  std::lock_guard lock(mu_);
  if (exclusive_ || readers_ > 0) return false;
  exclusive_ = true;
  return true;
}

bool RequestGate::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (exclusive_) return false;
  ++readers_;
  return true;
}

void RequestGate::release(bool shared) {
  std::shared_ptr<Signal> changed;
  {
    std::lock_guard lock(mu_);
    if (shared)
      --readers_;
    else
      exclusive_ = false;
    changed = std::move(changed_);
  }
  if (changed) changed->fire();
}

}  // namespace host::link
