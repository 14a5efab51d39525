#include "host/link/request_gate.h"

namespace host::link {

boost::asio::awaitable<Outcome<>> RequestGate::acquire(Deadline deadline, bool shared) {
  if (Clock::now() >= deadline) co_return failure(timed_out());
  // Named before it is awaited: g++ 12 destroys a temporary of a
  // conditional inside a co_await expression twice.
  auto wait = shared ? lock_.lock_shared_until(deadline) : lock_.lock_until(deadline);
  const bool granted = co_await std::move(wait);
  if (!granted) co_return failure(timed_out());
  co_return Outcome<>();
}

}  // namespace host::link
