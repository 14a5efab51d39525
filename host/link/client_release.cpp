// The client's idle release: a core that has been idle for the idle limit,
// or that an offline step finds idle, is let go.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/runtime.h"
#include "core/base/strict_json.h"
#include "host/link/client_state.h"
#include "host/link/sentences.h"

namespace host::link {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Lets go of a core that reports itself idle. arm_idle moves a deadline, idle_loop sleeps until it
// has passed, and idle_check then calls offline with no action, so a timed release and a host-side
// change take the same path. offline holds the gate exclusively while it asks the core, closes it
// and runs the action; can_release only asks, under a shared hold.
constexpr std::string_view kCanRelease = "__can_release";

}  // namespace

void Client::State::arm_idle() {
  if (!process || failure) {
    stop_idle();
    return;
  }
  idle_deadline = Clock::now() + setup.limits.idle;
  if (idle_timer) return;  // the running timer reads the new deadline when it wakes
  idle_timer = std::make_shared<asio::steady_timer>(strand, *idle_deadline);
  asio::co_spawn(strand, idle_loop(shared_from_this(), idle_timer), asio::detached);
}

// The timer leaves idle_timer before it is cancelled, so the loop it wakes sees that it is no
// longer the current one and returns.
void Client::State::stop_idle() {
  idle_deadline.reset();
  if (auto timer = std::move(idle_timer)) timer->cancel();
}

awaitable<void> Client::State::idle_loop(std::shared_ptr<State> self,
                                         std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (self->idle_timer != timer || !self->idle_deadline) co_return;
    // With a limit of 25 s, armed at 0 and again at 10, the timer wakes at 25, finds the deadline
    // at 35 and sleeps on until then.
    if (Clock::now() < *self->idle_deadline) {
      timer->expires_at(*self->idle_deadline);
      continue;
    }
    self->idle_deadline.reset();
    self->idle_timer.reset();
    asio::co_spawn(self->strand, idle_check(self), asio::detached);
    co_return;
  }
}

awaitable<void> Client::State::idle_check(std::shared_ptr<State> self) {
  (void)co_await self->offline(Clock::now() + self->setup.limits.offline, {});
}

awaitable<Outcome<bool>> Client::State::can_release(Deadline deadline) {
  deadline = limited(deadline, setup.limits.control);
  if (auto held = co_await gate.lock_shared(deadline); !held)
    co_return std::unexpected(held.error());
  GateHold hold(gate, true);
  // No core and no start under way is true; a start under way, or a running core that is retained,
  // is false without asking.
  if (pending_start || !process || retained) co_return !pending_start && !process;
  auto answer = co_await call_raw(deadline, kCanRelease, nullptr);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = base::parse(*answer);
  if (!parsed) co_return host::link::failure(parsed.error());
  co_return json::bool_member(*parsed, "idle").value_or(false);
}

awaitable<Outcome<>> Client::State::offline(Deadline deadline, std::function<Outcome<>()> action) {
  deadline = limited(deadline, setup.limits.offline);
  if (Clock::now() >= deadline) co_return host::link::failure(timed_out());
  // Refuses at once instead of queueing behind whoever holds the gate.
  if (!gate.try_lock()) co_return host::link::failure(kErrBusy, Why::kBusy);
  GateHold hold(gate, false);
  if (pending_start) co_return host::link::failure(kErrBusy, Why::kBusy);
  if (process) {
    if (retained) co_return host::link::failure(kErrBusy, Why::kBusy);
    auto answer = co_await call_raw(deadline, kCanRelease, nullptr);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto parsed = base::parse(*answer);
    // Only an explicit true releases the core; an answer that does not parse or lacks idle counts
    // as busy.
    if (!parsed || json::bool_member(*parsed, "idle") != true)
      co_return host::link::failure(kErrBusy, Why::kBusy);
    if (auto closed = co_await close_raw(deadline); !closed) co_return closed;
  }
  // Asking and closing may have used up the time, and an action is not begun past the deadline.
  if (Clock::now() >= deadline) co_return host::link::failure(timed_out());
  if (!action) co_return Outcome<>();
  co_return co_await base::blocking(std::move(action));
}

// The idle deadline may have run out while offline was refusing a retained core, so letting go
// starts a fresh one.
void Client::State::retain_dialog(bool open) {
  retained = open;
  if (!open) arm_idle();
}

}  // namespace host::link
