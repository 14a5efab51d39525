#include "core/rpc/request_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <thread>
#include <vector>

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
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && !g_fast_answer_seen; ++i) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return json::value(command);
}

TEST(RequestLoop, ASlowRequestNeverHoldsUpTheOnesAfterIt) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });

  auto context = std::make_shared<rpc::Context>();
  auto writer = std::make_shared<rpc::FrameWriter>(out[1]);
  std::thread reader([&] {
    rpc::LineReader lines(in[0]);
    rpc::read_requests(lines, *writer, [&](rpc::Request request) {
      context->requests_in_flight.fetch_add(1);
      asio::co_spawn(io, rpc::serve_request(context, writer, std::move(request), fake_dispatch),
                     asio::detached);
    });
  });
  std::string requests = "[1,\"slow\"]\n[2,\"fast\"]\n";
  ASSERT_EQ(write(in[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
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
    frames.erase(0, line.size() + 1);
    return line;
  };
  EXPECT_EQ(next_line(), R"({"id":2,"result":"fast","type":"response"})");
  g_fast_answer_seen = true;
  EXPECT_EQ(next_line(), R"({"id":1,"result":"slow","type":"response"})");

  reader.join();
  guard.reset();
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(context->requests_in_flight.load(), 0);
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

}  // namespace

}  // namespace rpc
