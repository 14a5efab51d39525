// Short blocking work gathered into batches on the pool: every awaiting task
// gets its own answer on its own executor, however the answers of a batch
// are grouped on their way back.

#include "core/net/transfer_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace net {
namespace asio = boost::asio;

TEST(Batched, EveryTaskGetsItsOwnAnswerWhereItRuns) {
  constexpr int kTasks = 200;
  constexpr int kThrows = 37;
  asio::io_context io;
  asio::io_context other;
  auto strand = asio::make_strand(io);
  auto keep_other = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });

  std::vector<int> answers(kTasks, -1);
  // Written from two threads: one element each, so not packed bits.
  std::vector<char> where_asked(kTasks, false);
  std::vector<char> threw(kTasks, false);
  int ended = 0;
  std::thread::id io_thread;
  for (int i = 0; i < kTasks; ++i) {
    // Three places to be answered: the context, a strand of it, another context.
    asio::any_io_executor executor;
    if (i % 3 == 0) executor = io.get_executor();
    if (i % 3 == 1) executor = strand;
    if (i % 3 == 2) executor = other.get_executor();
    auto task = [&, i, executor]() -> asio::awaitable<void> {
      auto work = [i]() -> int {
        if (i == kThrows) throw std::runtime_error("refused");
        return 2 * i;
      };
      try {
        const int answer = co_await net::batched(std::move(work));
        answers[i] = answer;
      } catch (const std::runtime_error&) {
        threw[i] = true;
      }
      where_asked[i] = i % 3 == 2   ? other.get_executor().running_in_this_thread()
                       : i % 3 == 1 ? strand.running_in_this_thread()
                                    : std::this_thread::get_id() == io_thread;
      asio::post(io, [&] { ++ended; });
    };
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
  io_thread = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended < kTasks && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  keep_other.reset();
  other_thread.join();
  ASSERT_EQ(ended, kTasks);

  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(where_asked[i]) << "answered on its own executor";
    if (i == kThrows) {
      EXPECT_TRUE(threw[i]);
      EXPECT_EQ(answers[i], -1);
    } else {
      EXPECT_FALSE(threw[i]);
      EXPECT_EQ(answers[i], 2 * i);
    }
  }
}

}  // namespace net
