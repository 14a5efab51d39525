// Two tasks awaited at once on a runtime that several threads run: their
// ends and cancellations take turns, the loser is cancelled and awaited, a
// failure comes back, and a cancelled awaiting task ends with both.

#include "core/base/task_operators.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/race.h"
#include "core/base/stop_signal.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace task_operators;
using Clock = std::chrono::steady_clock;

// Ends at `when` with `value`, or earlier when cancelled.
asio::awaitable<int> at(Clock::time_point when, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return value;
}
asio::awaitable<void> at_void(Clock::time_point when) {
  (void)co_await at(when, 0);
}

// Runs `io` on `threads` threads until it has no more work.
void run_on_threads(asio::io_context& io, unsigned threads) {
  std::vector<std::thread> running;
  for (unsigned i = 0; i < threads; ++i) running.emplace_back([&io] { io.run(); });
  for (auto& thread : running) thread.join();
}

// Every wait of one round ends at the same instant, so the tasks of a pair
// end on different threads at once; the library's own operators (and the
// helpers below on them) read a freed cancellation signal here within a few
// hundred rounds.
asio::awaitable<void> rounds(int count, std::atomic<int>* wrong, std::atomic<int>* finished) {
  for (int i = 0; i < count; ++i) {
    const auto when = Clock::now() + 50us;
    auto either = co_await (at(when, 1) || at(when, 2));
    if (std::visit([](int v) { return v; }, either) != static_cast<int>(either.index()) + 1)
      ++*wrong;
    auto all = co_await (at(when, 1) && at(when, 2) && at(when, 3));
    if (all != std::tuple{1, 2, 3}) ++*wrong;
    auto first = co_await (at(when, 1) || at(when, 2) || at(when, 3));
    if (std::visit([](int v) { return v; }, first) != static_cast<int>(first.index()) + 1) ++*wrong;
    const int winner = co_await race(at_void(when), at_void(when));
    if (winner != 0 && winner != 1) ++*wrong;
    (void)co_await within(50us, at_void(when));
  }
  ++*finished;
}

TEST(TaskOperators, PairsEndingOnTwoThreadsAtOnceTakeTurns) {
  asio::io_context io;
  std::atomic<int> wrong{0}, finished{0};
  for (int task = 0; task < 8; ++task)
    asio::co_spawn(io, rounds(400, &wrong, &finished), asio::detached);
  run_on_threads(io, 4);
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TaskOperators, TheLoserIsCancelledAndAwaitedAndAFailureComesBack) {
  asio::io_context io;
  std::atomic<bool> loser_ended{false}, loser_ended_first{false}, failure_came_back{false};
  auto waits_long = [](std::atomic<bool>* ended) -> asio::awaitable<int> {
    OnTaskEnd mark{[ended] { *ended = true; }};
    co_return co_await at(Clock::now() + 1h, 0);
  };
  auto fails = []() -> asio::awaitable<int> {
    co_await at(Clock::now() + 1ms, 0);
    throw std::runtime_error("broken");
  };
  auto check = [&]() -> asio::awaitable<void> {
    auto outcome = co_await (waits_long(&loser_ended) || at(Clock::now() + 1ms, 7));
    loser_ended_first = loser_ended.load();
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_EQ(std::get<1>(outcome), 7);
    std::atomic<bool> other_ended{false};
    try {
      (void)co_await (waits_long(&other_ended) && fails());
    } catch (const std::runtime_error& error) {
      failure_came_back = std::string(error.what()) == "broken" && other_ended.load();
    }
  };
  asio::co_spawn(io, check(), asio::detached);
  run_on_threads(io, 4);
  EXPECT_TRUE(loser_ended_first);
  EXPECT_TRUE(failure_came_back);
}

// The awaiting task, on a strand of its own, is cancelled there: the task it
// awaits on another strand is cancelled through that strand, also when it
// ends at the same instant (odd rounds) and when only the cancellation can
// end it (even rounds).
TEST(TaskOperators, ACancellationReachesTheTaskOnAnotherStrand) {
  asio::io_context io;
  std::atomic<int> ended{0};
  constexpr int kRounds = 1500;
  for (int i = 0; i < kRounds; ++i) {
    auto home = asio::make_strand(io);
    auto signal = std::make_shared<asio::cancellation_signal>();
    const auto when = Clock::now() + 200us;
    auto awaiting = [](asio::any_io_executor elsewhere, Clock::time_point when,
                       Clock::time_point ends, std::atomic<int>* ended) -> asio::awaitable<void> {
      OnTaskEnd count{[ended] { ++*ended; }};
      (void)co_await run_on(elsewhere, at(ends, 1));
      (void)co_await (at(ends, 1) || at(when + 1h, 2));
    };
    const auto ends = i % 2 ? when : when + 1h;
    asio::co_spawn(home, awaiting(asio::make_strand(io), when, ends, &ended),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    auto timer = std::make_shared<asio::steady_timer>(home, when);
    timer->async_wait([timer, signal](boost::system::error_code) {
      signal->emit(asio::cancellation_type::terminal);
    });
  }
  // Bounded: a cancellation that went nowhere leaves its task waiting an hour.
  std::vector<std::thread> running;
  for (int i = 0; i < 4; ++i) running.emplace_back([&io] { io.run_for(20s); });
  for (auto& thread : running) thread.join();
  EXPECT_EQ(ended.load(), kRounds);
}

}  // namespace
}  // namespace base
