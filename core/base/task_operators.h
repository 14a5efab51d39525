#pragma once
// `a || b` (the first to end wins; the other is cancelled where it waits and
// awaited) and `a && b` (both run until each has ended; a failure cancels the
// other) for tasks on the core's runtime, which several threads run.
//
// The async library's own operators start both tasks on the awaiting task's
// executor. When that is the runtime's io_context, the two can end on two
// threads at once: one signals the other's cancellation while the other ends
// and the group's state is freed under the signal. These run the pair on a
// strand (one thread at a time), so their ends, cancellations and the
// group's last step take turns. A cancellation of the awaiting task reaches
// the pair through that strand, and the awaiting task resumes on its own
// executor. A task already on a strand runs the pair there directly.
//
// A file that waits on two tasks at once writes
//   using namespace base::task_operators;
// and never uses the library's operators itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/strands.h"

namespace base::task_operators {

namespace detail {

namespace library = boost::asio::experimental::awaitable_operators;
using Executor = boost::asio::any_io_executor;

template <class A, class B>
using EitherOf = decltype(library::operator||(std::declval<A>(), std::declval<B>()));
template <class A, class B>
using BothOf = decltype(library::operator&&(std::declval<A>(), std::declval<B>()));

template <class R>
using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// How the task on the strand ended.
template <class R>
struct Outcome {
  std::exception_ptr error;
  std::optional<Value<R>> value;
};

// Whether `executor` runs one handler at a time already.
inline bool is_strand(const Executor& executor) {
  return executor.target<base::ContextStrand>() || executor.target<base::InnerStrand>() ||
         executor.target<boost::asio::strand<Executor>>();
}

// One task run on a strand for a task awaiting it elsewhere. `cancel` is
// emitted only on the strand, so the task's cancellation never races its end.
template <class Handler, class R>
struct StrandRun {
  StrandRun(Handler h, Executor s) : handler(std::move(h)), strand(std::move(s)) {}

  Handler handler;
  Executor strand;
  boost::asio::cancellation_signal cancel;
  bool finished = false;  // on the strand only

  void finish(Outcome<R> outcome) {
    finished = true;
    // The awaiting task clears its own slot when it resumes.
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(executor,
                          [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                            std::move(handler)(std::move(outcome));
                          });
  }
};

// The awaiting task's cancellation, handed to the strand.
template <class Run>
struct ForwardCancel {
  std::weak_ptr<Run> run;
  void operator()(boost::asio::cancellation_type type) {
    std::shared_ptr<Run> alive = run.lock();
    if (!alive) return;
    Executor strand = alive->strand;
    boost::asio::dispatch(strand, [alive = std::move(alive), type] {
      if (!alive->finished) alive->cancel.emit(type);
    });
  }
};

// The task with its failure caught: co_spawn needs a result it can make
// empty, which a variant of sockets is not.
template <class R>
boost::asio::awaitable<Outcome<R>> caught(boost::asio::awaitable<R> task) {
  Outcome<R> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::move(task);
      outcome.value.emplace();
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

// The co_spawn completion, on the strand.
template <class Run, class R>
struct Finish {
  std::shared_ptr<Run> run;
  void operator()(std::exception_ptr error, Outcome<R> outcome) {
    if (error) outcome.error = error;
    run->finish(std::move(outcome));
  }
};

// A stateless initiation: g++ 12 may destroy a closure in a co_await
// expression twice.
struct StartOnStrand {
  template <class Handler, class R>
  void operator()(Handler handler, Executor strand, boost::asio::awaitable<R> task) const {
    using Run = StrandRun<Handler, R>;
    auto run = std::make_shared<Run>(std::move(handler), strand);
    auto slot = boost::asio::get_associated_cancellation_slot(run->handler);
    if (slot.is_connected()) slot.template emplace<ForwardCancel<Run>>(ForwardCancel<Run>{run});
    auto finish = Finish<Run, R>{run};
    auto token = boost::asio::bind_cancellation_slot(run->cancel.slot(), std::move(finish));
    boost::asio::co_spawn(strand, caught(std::move(task)), std::move(token));
  }
};

// The library's operators, run on this task's executor (a strand).
template <class A, class B>
EitherOf<A, B> either_here(A first, B second) {
  co_return co_await library::operator||(std::move(first), std::move(second));
}
template <class A, class B>
BothOf<A, B> both_here(A first, B second) {
  co_return co_await library::operator&&(std::move(first), std::move(second));
}

}  // namespace detail

}  // namespace base::task_operators

namespace base {

// Runs `task` on `strand` and resumes the awaiting task on its own executor
// with its result or its exception. A cancellation of the awaiting task is
// handed to the strand, so it never races the task's end there (the library's
// co_spawn hands it on from whichever thread cancels).
template <class R>
boost::asio::awaitable<R> run_on(boost::asio::any_io_executor strand,
                                 boost::asio::awaitable<R> task) {
  using namespace task_operators::detail;
  Outcome<R> outcome =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome<R>)>(
          StartOnStrand{}, boost::asio::use_awaitable, std::move(strand), std::move(task));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// Runs `task` on a strand of the awaiting task's executor, unless that is a
// strand already: the tasks it starts on its own executor take turns.
template <class R>
boost::asio::awaitable<R> on_a_strand(boost::asio::awaitable<R> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (task_operators::detail::is_strand(executor)) co_return co_await std::move(task);
  co_return co_await run_on(base::make_strand_of(executor), std::move(task));
}

}  // namespace base

namespace base::task_operators {

template <class T, class U>
detail::EitherOf<boost::asio::awaitable<T>, boost::asio::awaitable<U>> operator||(
    boost::asio::awaitable<T> first, boost::asio::awaitable<U> second) {
  return base::on_a_strand(detail::either_here(std::move(first), std::move(second)));
}

template <class T, class U>
detail::BothOf<boost::asio::awaitable<T>, boost::asio::awaitable<U>> operator&&(
    boost::asio::awaitable<T> first, boost::asio::awaitable<U> second) {
  return base::on_a_strand(detail::both_here(std::move(first), std::move(second)));
}

}  // namespace base::task_operators
