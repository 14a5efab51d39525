/*
 * Checks progress_key against a table and EventQueue through a fixture whose hook is stuck on its
 * first event. With the hook held, pushes from the test thread pile up in a known order, so
 * queued() can be checked exactly. A test then calls release() and compares what delivered()
 * returns with the expected order.
 */
#include "host/link/event_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host::link {

namespace {

using namespace std::chrono_literals;

TEST(ProgressKey, OnlyUnfinishedReportsOfATaskHaveOne) {
  struct Case {
    std::string name, payload, key;
  };
  // An "id" inside a nested object does not count, and a "done" that is neither true nor false
  // rules out a key just as true does. A repeated "id" or text after the object makes the payload
  // unreadable.
  const std::vector<Case> cases = {
      {"job-progress", R"({"id":"A","done":false,"current":1})", "A"},
      {"job-progress", R"({"current":1,"id":"A"})", "A"},
      {"job-progress", R"({"steps":[{"id":"inner","done":true}],"id":"A"})", "A"},
      {"job-progress", R"({"id":"A","done":true})", ""},
      {"job-progress", R"({"id":"A","done":null})", ""},
      {"job-progress", R"({"id":"A","done":"false"})", ""},
      {"job-progress", R"({"id":7,"done":false})", ""},
      {"job-progress", R"({"done":false})", ""},
      {"job-progress", R"({"id":"A","id":"B"})", ""},
      {"job-progress", R"({"id":"A")", ""},
      {"job-progress", R"(["A"])", ""},
      {"job-progress", R"({"id":"A"} x)", ""},
      {"game-exit", R"({"id":"A","done":false})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host::link::progress_key(c.name, c.payload), c.key) << c.payload;
}

// A queue whose hook stays stuck on its first event until released, as a
// page behind a modal panel would.
class HeldQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard is already in place, so run() does not return for lack of work before the
    // queue's runner is started.
    runner = std::thread([this] { io.run(); });
    queue = EventQueue::create(io.get_executor(),
                               [this](std::string_view name, std::string_view payload) {
                                 std::unique_lock lock(mu);
                                 // Throws before anything is recorded, so a failed event leaves no
                                 // trace in `seen`.
                                 if (name == "boom") throw std::runtime_error("hook failed");
                                 entered.notify_all();
                                 // Waiting gives up `mu`, so the test thread can take it while the
                                 // hook is stuck.
                                 released.wait(lock, [this] { return !hold; });
                                 seen.push_back(std::string(name) + " " + std::string(payload));
                                 entered.notify_all();
                               });
    // The first event occupies the hook; the rest stays queued behind it.
    ASSERT_TRUE(queue->push("first", "0"));
    // The hook takes `mu` before it notifies, so its signal cannot slip in between the check and
    // the wait. An empty queue means the runner has taken "first", which then no longer counts
    // against the limits.
    std::unique_lock lock(mu);
    entered.wait(lock, [this] { return queue->queued() == 0; });
  }
  // The order matters: a held hook would keep the runner from finishing, closing lets the runner
  // end once the queue is drained, and dropping the guard lets run() return so that join() does
  // not hang. A second release() does no harm.
  void TearDown() override {
    release();
    queue->close();
    keep.reset();
    runner.join();
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    released.notify_all();
  }
  // Gives up after ten seconds and returns what has arrived, so a missing event fails the
  // comparison instead of hanging the test.
  std::vector<std::string> delivered(std::size_t count) {
    std::unique_lock lock(mu);
    entered.wait_for(lock, 10s, [&] { return seen.size() >= count; });
    return seen;
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep{io.get_executor()};
  std::thread runner;
  std::shared_ptr<EventQueue> queue;
  // Guards `hold` and `seen`, which the hook and the test thread share.
  std::mutex mu;
  std::condition_variable entered, released;
  bool hold = true;
  std::vector<std::string> seen;
};

TEST_F(HeldQueue, ReportsOfOneTaskMergeInThePlaceOfTheFirstPerTask) {
  const std::vector<std::pair<std::string, std::string>> pushed = {
      {"job-progress", R"({"id":"A","current":1})"},
      {"game-exit", R"({"id":"A"})"},
      {"job-progress", R"({"id":"B","current":1})"},
      {"job-progress", R"({"id":"A","current":2})"},
      {"job-progress", R"({"id":"B","current":2,"done":false})"},
      {"job-progress", R"({"id":"A","current":3})"},
      {"job-progress", R"({"current":9})"},
      {"job-progress", R"({"current":10})"},
  };
  for (const auto& [name, payload] : pushed) ASSERT_TRUE(queue->push(name, payload));
  // Eight pushes take five places: three reports of A share one, two of B another, and the
  // game-exit and the two reports without an id each take their own.
  EXPECT_EQ(queue->queued(), 5u);
  release();
  const std::vector<std::string> expected = {
      "first 0",
      R"(job-progress {"id":"A","current":3})",
      R"(game-exit {"id":"A"})",
      R"(job-progress {"id":"B","current":2,"done":false})",
      R"(job-progress {"current":9})",
      R"(job-progress {"current":10})",
  };
  EXPECT_EQ(delivered(expected.size()), expected);
}

TEST_F(HeldQueue, AReportAfterATasksFinalOneIsQueuedBehindIt) {
  ASSERT_TRUE(queue->push("job-progress", R"({"id":"A","current":1})"));
  ASSERT_TRUE(queue->push("job-progress", R"({"id":"A","done":true})"));
  ASSERT_TRUE(queue->push("job-progress", R"({"id":"A","current":2})"));
  ASSERT_TRUE(queue->push("job-progress", R"({"id":"A","current":3})"));
  // The search for a row to merge with runs from the newest back and stops at a final report. So 2
  // is queued behind the final one, and 3 then replaces 2 rather than 1.
  EXPECT_EQ(queue->queued(), 3u);
  release();
  const std::vector<std::string> expected = {
      "first 0",
      R"(job-progress {"id":"A","current":1})",
      R"(job-progress {"id":"A","done":true})",
      R"(job-progress {"id":"A","current":3})",
  };
  EXPECT_EQ(delivered(expected.size()), expected);
}

TEST_F(HeldQueue, RefusesThe257thEventButStillMergesIntoAFullQueue) {
  ASSERT_TRUE(queue->push("job-progress", R"({"id":"A","current":1})"));
  // With the report above, these 255 events fill all 256 places.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(queue->push("game-exit", std::to_string(i)));
  EXPECT_FALSE(queue->push("game-exit", "256"));
  EXPECT_TRUE(queue->push("job-progress", R"({"id":"A","current":2})"));
  release();
  auto all = delivered(257);
  ASSERT_EQ(all.size(), 257u);
  EXPECT_EQ(all[1], R"(job-progress {"id":"A","current":2})");
}

// A progress report of task A that is exactly `size` bytes long.
std::string report_of_size(std::size_t size) {
  // `size` must be at least 17, the length of head and tail together, or the unsigned subtraction
  // wraps around.
  const std::string head = R"({"id":"A","p":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(HeldQueue, CountsPayloadBytesAgainstTheLimitAlsoWhenMerging) {
  const std::size_t limit = host::link::kMaxQueuedPayloadBytes, report = 1000;
  ASSERT_TRUE(queue->push("a", std::string(limit / 2, 'x')));
  ASSERT_TRUE(queue->push("job-progress", report_of_size(report)));
  ASSERT_TRUE(queue->push("b", std::string(limit - limit / 2 - report, 'x')));  // exactly full
  EXPECT_FALSE(queue->push("c", "1"));
  // Merging swaps the old size for the new: 1001 bytes for 1000 would end one byte over the limit.
  // The 999-byte report below fits and frees the byte that "c" then takes.
  EXPECT_FALSE(queue->push("job-progress", report_of_size(report + 1)));
  EXPECT_TRUE(queue->push("job-progress", report_of_size(report - 1)));
  EXPECT_TRUE(queue->push("c", "1"));
  EXPECT_EQ(queue->queued(), 4u);
}

TEST_F(HeldQueue, DeliversWhatWasQueuedAfterClosingAndSurvivesAFailingHook) {
  ASSERT_TRUE(queue->push("boom", "1"));
  ASSERT_TRUE(queue->push("after", "2"));
  // Closed while the hook is still held, so both queued events have to be handed over afterwards.
  queue->close();
  EXPECT_FALSE(queue->push("late", "3"));
  release();
  const std::vector<std::string> expected = {"first 0", "after 2"};
  EXPECT_EQ(delivered(expected.size()), expected);
}

TEST(EventQueue, WithoutAHandlerEveryEventIsAcceptedAndDropped) {
  boost::asio::io_context io;
  auto queue = EventQueue::create(io.get_executor(), nullptr);
  // Far more than 256 events pass because push returns before any limit is checked; `io` is not
  // run, as no runner was started.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(queue->push("game-exit", "null"));
  EXPECT_EQ(queue->queued(), 0u);
}

}  // namespace

}  // namespace host::link
