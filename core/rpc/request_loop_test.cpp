/*
 * Feeds request lines through a real pipe to serve_input on a single loop thread and reads the
 * answers from a second pipe. The fake dispatch holds "slow" back until the test thread has read
 * the answer to "fast", so the order of the answers shows whether one request waits for another.
 * The flag between the two threads is atomic and is reset before the loop starts.
 */
#include "core/rpc/request_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <thread>

#include "core/rpc/context.h"
#include "core/rpc/frame_writer.h"

namespace rpc {

namespace {

namespace asio = boost::asio;

std::atomic<bool> g_fast_answer_seen{false};

// "slow" finishes only once the test has read the answer to "fast" (or gives
// up after a while, which shows up as the wrong order).
asio::awaitable<rpc::CommandOutcome> fake_dispatch(const rpc::Context&, std::string command,
                                                   json::value) {
  if (command == "slow") {
    // Each wait suspends only this coroutine, so the one loop thread stays free to read and answer
    // "fast". 5000 waits of 1 ms bound the delay at a little over five seconds.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !g_fast_answer_seen; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return json::value(command);
}

TEST(RequestLoop, ASlowRequestNeverHoldsUpTheOnesAfterIt) {
  g_fast_answer_seen = false;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  asio::io_context io;
  auto context = std::make_shared<rpc::Context>();
  auto writer = std::make_shared<rpc::FrameWriter>(io.get_executor(), out[1]);
  std::atomic<bool> input_ended{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await rpc::serve_input(in[0], context, writer, fake_dispatch);
        input_ended = true;
      },
      asio::detached);
  std::thread loop([&] { io.run(); });
  std::string requests = "[1,\"slow\"]\n[2,\"fast\"]\n";
  ASSERT_EQ(write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  // Closing the write end lets serve_input see the end of input after both lines; without it
  // io.run() would keep waiting and the join below would hang.
  close(in[1]);

  std::string frames;
  char buffer[256];
  auto next_line = [&] {
    while (frames.find('\n') == std::string::npos) {
      ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got <= 0) return std::string();
      frames.append(buffer, got);
    }
    std::string line = frames.substr(0, frames.find('\n'));
    // The extra 1 drops the newline. Bytes of a later frame that came with the same read stay in
    // `frames` for the next call.
    frames.erase(0, line.size() + 1);
    return line;
  };
  EXPECT_EQ(next_line(), R"({"id":2,"result":"fast","type":"response"})");
  g_fast_answer_seen = true;
  EXPECT_EQ(next_line(), R"({"id":1,"result":"slow","type":"response"})");

  loop.join();  // the loop runs out of work once the input has ended and all is answered
  EXPECT_TRUE(input_ended);
  EXPECT_EQ(context->requests_in_flight.load(), 0);
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

}  // namespace

}  // namespace rpc
