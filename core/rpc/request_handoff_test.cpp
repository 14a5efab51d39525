#include "core/rpc/request_handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace rpc {
namespace {

using namespace std::chrono_literals;

// Batches handed over while a runtime thread watches, while it is about to
// give up, after it has and while it is still starting the last one all
// reach the runtime: each request once, always on a runtime thread.
TEST(RequestHandOff, EveryRequestIsStartedOnceWhateverTheRuntimeIsDoing) {
  for (auto watch : {0us, 1us, 50us}) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> runtime;
    for (int i = 0; i < 2; ++i) runtime.emplace_back([&io] { io.run(); });

    std::mutex mutex;
    std::vector<std::uint64_t> started;
    bool off_runtime = false;
    auto handoff = std::make_shared<RequestHandOff>(
        io,
        [&](std::vector<Request> batch) {
          std::lock_guard lock(mutex);
          off_runtime = off_runtime || !io.get_executor().running_in_this_thread();
          for (const Request& request : batch) started.push_back(request.id);
        },
        watch);

    constexpr std::uint64_t kRequests = 20000;
    std::mt19937 random(7);
    std::uint64_t next = 0;
    while (next < kRequests) {
      std::vector<Request> batch(1 + random() % 4);
      for (Request& request : batch) request.id = next++;
      handoff->hand_over(std::move(batch));
      // Now and then as long as a watch lasts, so that hand-overs meet a
      // runtime thread in every state.
      if (random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 80));
    }
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (started.size() >= kRequests) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    guard.reset();
    io.stop();
    for (auto& thread : runtime) thread.join();

    std::lock_guard lock(mutex);
    ASSERT_EQ(started.size(), kRequests) << "watching " << watch.count() << " us";
    std::sort(started.begin(), started.end());
    for (std::uint64_t i = 0; i < kRequests; ++i) ASSERT_EQ(started[i], i);
    EXPECT_FALSE(off_runtime);
  }
}

}  // namespace
}  // namespace rpc
