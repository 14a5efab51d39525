#pragma once
// The background tasks of one execution context, owned by it: each is
// started here instead of detached, and the exit stops them all where they
// wait and waits for them to end, so none is cut off mid-step by the end of
// the process.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace base {

// Runs `task` on `executor` until it ends or the tasks of the executor's
// context are stopped; a stopped task is cancelled where it waits. Started
// after the stop, it is cancelled at its first wait. An exception ends the
// task quietly, as a detached one. `executor` runs one handler at a time
// (the core's one thread, or a strand where several threads run the loop).
void spawn_owned(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
// The same, and a call that stops this one task as the context's stop would,
// from any thread and also once the task has ended: for a task its starter
// waits for and may have to stop first.
std::function<void()> spawn_owned_stoppable(boost::asio::any_io_executor executor,
                                            boost::asio::awaitable<void> task);

// How long an exit waits for the owned tasks it stops before it saves and
// ends anyway: blocking steps finish first, and a slow disk is given time.
inline constexpr std::chrono::seconds kExitPatience{5};

// Stops every owned task of the context `executor` belongs to and returns
// once they all ended (true) or `patience` ran out first (false): work handed
// to a blocking pool finishes its step before its task can end.
boost::asio::awaitable<bool> stop_owned_tasks(boost::asio::any_io_executor executor,
                                              std::chrono::steady_clock::duration patience);

// How many owned tasks of that context are still running.
std::size_t owned_tasks_running(const boost::asio::any_io_executor& executor);

}  // namespace base
