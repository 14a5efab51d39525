#include "core/base/blocking_within.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/run_task.h"

namespace base {

namespace {

using namespace std::chrono_literals;

TEST(BlockingWithin, AnswersInTimeOrGivesWorkThatFinishesLateToItsUndoer) {
  auto quick = [] { return 7; };
  EXPECT_EQ(test_support::run_task(base::blocking_within(quick, 2000ms)), 7);

  // Work that succeeds after the caller stopped waiting: nobody uses its
  // result, so the undoer gets it (a port mapping is removed this way).
  std::promise<int> undone;
  auto slow = [] {
    std::this_thread::sleep_for(300ms);
    return 42;
  };
  std::function<void(int&)> undo = [&](int& late) { undone.set_value(late); };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test_support::run_task(base::blocking_within(slow, 50ms, undo)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  auto late = undone.get_future();
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late.get(), 42);
}

}  // namespace

}  // namespace base
