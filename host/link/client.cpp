#include "host/link/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "host/link/client_state.h"
#include "host/link/sentences.h"

namespace host::link {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string operation_error(const Failure& failure) {
  if (failure.kind == Why::kDeadline) return std::string(kOperationTimedOut) + failure.sentence;
  return failure.sentence;
}

template <class T>
Result<T> to_result(Outcome<T> outcome) {
  if (!outcome) return fail(std::move(outcome.error().sentence));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*outcome);
}

// A state task that owns its state: the task's handlers may still be pending
// (a core's end, a gate to release) after the client has been destroyed.
template <class T>
awaitable<T> owned([[maybe_unused]] std::shared_ptr<Client::State> state, awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs one of the state's tasks on its strand, for a caller on any executor.
template <class T>
awaitable<T> on_strand(std::shared_ptr<Client::State> state, awaitable<T> task) {
  auto operation =
      asio::co_spawn(state->strand, owned(state, std::move(task)), asio::use_awaitable);
  co_return co_await std::move(operation);
}

template <class T>
awaitable<Result<T>> as_result(awaitable<Outcome<T>> task) {
  co_return to_result(co_await std::move(task));
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientSetup setup)
    : state_(std::make_shared<State>(executor, std::move(setup))) {
  // A core that has gone must show as a failed write, not end the host.
  std::signal(SIGPIPE, SIG_IGN);
}

Client::~Client() {
  asio::post(state_->strand, [state = state_] { state->shut_down(); });
}

awaitable<Result<std::string>> Client::call(Deadline deadline, std::string command,
                                            json::value arguments) {
  auto task = state_->call(deadline, std::move(command), std::move(arguments));
  auto outcome = co_await on_strand(state_, std::move(task));
  if (!outcome) co_return fail(operation_error(outcome.error()));
  co_return std::move(*outcome);
}

awaitable<Result<>> Client::set_focus(Deadline deadline, bool focused) {
  // Stored first: it is what the next core's first frame says, core or not.
  state_->focused.store(focused);
  auto task = state_->set_focus(deadline, focused);
  co_return to_result(co_await on_strand(state_, std::move(task)));
}

awaitable<Result<bool>> Client::can_release(Deadline deadline) {
  auto task = state_->can_release(deadline);
  co_return to_result(co_await on_strand(state_, std::move(task)));
}

awaitable<Outcome<>> Client::offline(Deadline deadline, std::function<Outcome<>()> action) {
  auto task = state_->offline(deadline, std::move(action));
  co_return co_await on_strand(state_, std::move(task));
}

awaitable<Result<>> Client::close(Deadline deadline) {
  auto task = state_->close(deadline);
  co_return to_result(co_await on_strand(state_, std::move(task)));
}

awaitable<Result<>> Client::close_for_exit(Deadline deadline) {
  // Not a coroutine itself: everything it needs is taken now, so the client
  // may go away as soon as this returns.
  return as_result(on_strand(state_, state_->close_for_exit(deadline)));
}

void Client::retain_dialog(bool open) {
  asio::post(state_->strand, [state = state_, open] { state->retain_dialog(open); });
}

std::shared_ptr<Signal> Client::done() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->process) return state_->process->done;
  }
  auto ended = std::make_shared<Signal>();
  ended->fire();
  return ended;
}

pid_t Client::pid() const {
  return state_->pid.load();
}

std::uint64_t Client::starts() const {
  return state_->starts.load();
}

}  // namespace host::link
