/*
 * Runs jobs against a recording application and checks what reaches it: progress reports, the one
 * final report, and the entries in the cancel tables. The fixture builds a fresh state and
 * application per test, and most tests create a job inside a coroutine, drive it on an io_context
 * and then read the recorded events. Cancels come from another thread, from inside a batch item or
 * through an asio cancellation signal. Coroutine lambdas are kept in named locals, because a
 * running frame reaches its captures through the closure object.
 */
#include "core/jobs/job.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/runtime.h"
#include "core/jobs/tasks.h"
#include "core/state/app.h"
#include "core/state/host_focus.h"
#include "tests/support/recording_app.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace jobs {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::RecordingApp;

namespace {

// The last value replaces the default `failed_current` of 1, so a failed end reports `current` as
// 0; the tests below compare against that 0.
constexpr jobs::Ending kEnding{"安装失败", "安装意外中断，请重试。", 0};

// Suspends the coroutine instead of blocking the thread. Batch items share one executor, so a
// thread sleep here would keep the others from overlapping and the concurrency counts would mean
// nothing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs `task` on `io` until it ends; a waiter it left behind stays queued
// on `io`, as it would in the core's runtime.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  // The task makes progress only while this thread runs `io`, so the future is polled with a zero
  // wait between short turns of the loop; blocking on it would never return. Leaving as soon as it
  // is ready, rather than running `io` dry, is what lets other work stay queued.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  while (future.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  // Rethrows here whatever exception ended the task.
  return future.get();
}

// Members are destroyed in reverse order, so the temporary directory, declared first, outlives the
// state created in it and the application holding that state.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment variable and the focus flag belong to the process, not to the fixture, so
    // both get a known value before the state is built.
    unsetenv("KESTROVE_HOST_EXE");
    state::HOST_FOCUSED = true;
    auto created = state::AppState::create(dir.path());
    ASSERT_TRUE(created) << created.error();
    state = *created;
    app = std::make_shared<RecordingApp>(state);
    app->focused = true;
  }

  // Each job shares `kEnding`, so its failure label and interruption text are the ones the tests
  // expect. The job is moved out because it cannot be copied.
  jobs::Job start(const std::string& id) {
    auto job = jobs::Job::start(app, *state, id, kEnding);
    EXPECT_TRUE(job) << job.error();
    return std::move(*job);
  }
  // Keeps the order in which the reports arrived, which lets a test match them to jobs by
  // position.
  std::vector<json::value> final_reports() const {
    std::vector<json::value> out;
    for (const auto& [name, payload] : app->events())
      if (name == "job-progress" && payload.at("done").as_bool()) out.push_back(payload);
    return out;
  }
  // True while either table still knows the id. A false answer therefore proves that both the flag
  // and the wake entry are gone, while a true one proves just one of them.
  bool in_table(const std::string& id) const {
    return (*state->cancel_flags.lock())->contains(id) ||
           (*state->cancel_wakes.lock())->contains(id);
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<RecordingApp> app;
};

TEST_F(JobTest, TheFirstFinishIsTheOneFinalReportAndTheEntryGoesBeforeIt) {
  bool entry_gone_at_report = false;
  // Held in an optional so that `reset()` can run the destructor in the middle of the test, before
  // the reports are counted.
  std::optional<jobs::Job> job = start("job-1");
  EXPECT_TRUE(in_table("job-1"));
  job->report("下载", 3, 9);
  job->finish(fail(std::string("网络不通")));
  entry_gone_at_report = !in_table("job-1");
  // Neither this second finish nor the destructor after it may add a report: the count stays at
  // one and the label stays that of the failure.
  job->finish(std::string("完成"));
  job.reset();
  const auto reports = final_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("label"), "安装失败");
  EXPECT_EQ(reports[0].at("error"), "网络不通");
  EXPECT_EQ(reports[0].at("current"), 0);
  EXPECT_TRUE(entry_gone_at_report);
  EXPECT_EQ(app->events().front().second.at("label"), "下载");
}

TEST_F(JobTest, AJobThatEndsWithoutFinishingOrThrowsStillReportsOnce) {
  { jobs::Job dropped = start("dropped"); }
  auto throwing = [this]() -> asio::awaitable<void> {
    jobs::Job job = start("thrown");
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  asio::io_context io;
  // `detached` discards the exception that ends the coroutine, so `io.run()` returns normally. The
  // job is destroyed as the frame unwinds, and that sends its report.
  asio::co_spawn(io, throwing(), asio::detached);
  io.run();
  // A task destroyed while it waits: the io_context goes before it ends.
  {
    asio::io_context stopped;
    auto waiting = [this]() -> asio::awaitable<void> {
      jobs::Job job = start("destroyed");
      co_await sleep_for(1h);
      job.finish(std::string("不会到这里"));
    };
    asio::co_spawn(stopped, waiting(), asio::detached);
    // Long enough for the coroutine to create its job and suspend in the one-hour sleep.
    // Destroying `stopped` then destroys the suspended frame, and the job's destructor runs
    // without `finish` having been reached.
    stopped.run_for(20ms);
  }
  const auto reports = final_reports();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.at("label"), "安装失败");
    EXPECT_EQ(report.at("error"), "安装意外中断，请重试。");
  }
  EXPECT_EQ(reports[0].at("id"), "dropped");
  EXPECT_EQ(reports[1].at("id"), "thrown");
  EXPECT_EQ(reports[2].at("id"), "destroyed");
  EXPECT_TRUE((*state->cancel_flags.lock())->empty());
  EXPECT_TRUE((*state->cancel_wakes.lock())->empty());
}

TEST_F(JobTest, BytesJoinTheReportsOnceToldAndAloneOnlyWhileTheCountsStandStill) {
  auto reports = [&] {
    std::vector<json::value> out;
    for (const auto& [name, payload] : app->events())
      if (name == "job-progress") out.push_back(payload);
    return out;
  };
  constexpr std::uint64_t kMiB = 1024 * 1024;
  jobs::Job job = start("bytes");
  const jobs::Reporter& report = job.reporter();
  report.report("准备", 0, 1);
  report.add_bytes_done(10 * kMiB);  // no sizes told: nothing to report, nothing added
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(json::member(reports().back(), "bytes_total"), nullptr);

  report.add_bytes_total(100 * kMiB);
  report.report("下载", 1, 4);
  EXPECT_EQ(json::uint_member(reports().back(), "bytes_total"), 100 * kMiB);
  // The 10 MiB moved before any size was known were counted all the same; they show up as soon as
  // a total exists.
  EXPECT_EQ(json::uint_member(reports().back(), "bytes_done"), 10 * kMiB);

  // Items ending add no frame; a long one alone reports, once per pace.
  report.settle_bytes(30 * kMiB);
  // The counts have just moved, so these bytes are added silently. The sum is now 10 + 30 + 5 = 45
  // MiB.
  report.add_bytes_done(5 * kMiB);
  EXPECT_EQ(reports().size(), 2u);
  std::this_thread::sleep_for(jobs::Reporter::kStandStill + std::chrono::milliseconds(20));
  // After the standstill this sends a frame with 45 + 50 = 95 MiB. The single byte that follows
  // falls within the same pace, so it is counted but sends nothing.
  report.add_bytes_done(50 * kMiB);
  report.add_bytes_done(1);
  ASSERT_EQ(reports().size(), 3u) << "one report per pace";
  const json::value alone = reports().back();
  EXPECT_EQ(json::text_member(alone, "label"), "下载");
  EXPECT_EQ(json::uint_member(alone, "current"), 1u);
  EXPECT_EQ(json::uint_member(alone, "bytes_done"), 95 * kMiB + 0u);

  // The last stretch is not worth a frame of its own, however long it takes.
  std::this_thread::sleep_for(jobs::Reporter::kBytePace + std::chrono::milliseconds(20));
  // Brings the sum to 99.5 MiB and one byte. Less than `kWorthTelling` (1 MiB) is still to come,
  // so no frame leaves even though the pace has passed.
  report.add_bytes_done(4 * kMiB + kMiB / 2);
  EXPECT_EQ(reports().size(), 3u);

  // Overshoots the total on purpose: nothing is left to come, so it sends no frame, and the final
  // report shows the sum capped at 100 MiB.
  report.add_bytes_done(500 * kMiB);
  job.finish(std::string("好了"));
  EXPECT_EQ(json::uint_member(reports().back(), "bytes_done"), 100 * kMiB)
      << "never beyond the total";
  std::this_thread::sleep_for(jobs::Reporter::kStandStill + std::chrono::milliseconds(20));
  report.add_bytes_done(1);
  EXPECT_EQ(reports().size(), 4u) << "no byte report after the end";
}

// A host that is slow to take one report holds up no other caller of the
// job's reporter (a transfer's bytes, the job's own end): their reports are
// left at once, and leave behind the slow one in the order they were made.
TEST(JobReports, AReportSlowToLeaveHoldsUpNoOtherCaller) {
  // Records a label before it blocks, so `labels` holds the order of arrival at the host. Blocking
  // happens outside `mutex`, otherwise a second delivery would stall on the test's own lock
  // instead of showing how the reporter behaves.
  struct SlowHost : state::App {
    state::AppState* state() const override { return nullptr; }
    void deliver(std::string_view, const json::value& payload) const override {
      const std::string label(json::text_member(payload, "label").value_or(""));
      {
        std::lock_guard lock(mutex);
        labels.push_back(label);
      }
      if (label == "first") {
        // A promise can be set once, which holds because a single report carries this label.
        entered.set_value();
        release.wait();
      }
    }
    mutable std::mutex mutex;
    mutable std::vector<std::string> labels;
    mutable std::promise<void> entered;
    std::shared_future<void> release;
  } host;
  std::promise<void> release;
  host.release = release.get_future().share();
  const jobs::Reporter reporter(host, "slow");
  reporter.add_bytes_total(100 * 1024 * 1024);

  std::thread first([&] { reporter.report("first", 0, 2); });
  // Makes sure the host is already inside the slow delivery before the other reports are made;
  // otherwise they could overtake it and the test would prove nothing.
  host.entered.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    reporter.report("second", 1, 2);
    reporter.end("last", 2, 2, std::nullopt);
  });
  const bool returned = others.wait_for(5s) == std::future_status::ready;
  // The gate opens whether or not the others returned in time, so a failing run still joins its
  // threads instead of hanging.
  release.set_value();
  first.join();
  others.wait();
  EXPECT_TRUE(returned) << "a report waited for the host to take another";
  std::lock_guard lock(host.mutex);
  EXPECT_EQ(host.labels, (std::vector<std::string>{"first", "second", "last"}));
}

TEST_F(JobTest, ABrokenTableRefusesTheJobWithoutAReport) {
  state->cancel_flags.break_for_test();
  auto job = jobs::Job::start(app, *state, "job", kEnding);
  ASSERT_FALSE(job);
  // The refusal comes back as the error of `start`. No job exists at that point, so no destructor
  // sends a failure report either.
  EXPECT_EQ(job.error(), "任务锁定失败");
  EXPECT_TRUE(app->events().empty());
}

TEST_F(JobTest, ACancelWakesAJobWaitingForTheLockAndALateGrantIsHandedOn) {
  // The test itself holds the file-task lock, so the job has to queue for it.
  base::AsyncMutex::Guard held = state->operation_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // The job's waiting report is the signal that it is about to queue, which is why it asks with
    // `Waiting::reported`. The extra 30 ms give it time to settle in the wait before the cancel.
    while (!app->wait_for("job-progress", 10ms)) {
    }
    std::this_thread::sleep_for(30ms);
    cancelled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(jobs::cancel(*state, "waiting"));
  });
  auto waiting = [this]() -> asio::awaitable<bool> {
    jobs::Job job = start("waiting");
    auto guard = co_await job.lock_operation(jobs::Job::Waiting::reported);
    // The second argument replaces the failure label of `kEnding` for this one end, while
    // `current` still comes from `kEnding`.
    job.finish(fail(std::string("已取消")), "已取消等待");
    co_return guard.has_value();
  };
  asio::io_context io;
  const bool got_lock = run_on(io, waiting());
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  canceller.join();
  EXPECT_FALSE(got_lock);
  EXPECT_LT(waited, 100ms);
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second.at("label"), "正在等待文件任务");
  EXPECT_EQ(events[1].second.at("label"), "已取消等待");
  EXPECT_EQ(events[1].second.at("current"), 0);

  // The abandoned waiter still holds its place: it takes the lock when its
  // turn comes and hands it straight on.
  held.release();
  auto next = [this]() -> asio::awaitable<bool> {
    jobs::Job job = start("next");
    auto guard = co_await job.lock_operation();
    job.finish(std::string("完成"));
    co_return guard.has_value();
  };
  // Runs on the same `io` that holds the abandoned waiter, which is ahead in the queue. This job
  // gets the lock only if that waiter passes it on.
  EXPECT_TRUE(run_on(io, next()));
  io.run();
  EXPECT_FALSE(state->operation_lock().is_locked());
}

TEST_F(JobTest, AJobCancelledBeforeItAsksForTheLockDoesNotWait) {
  // With the lock held throughout, a job that queued in spite of its cancel would not come back
  // from `run_on`.
  base::AsyncMutex::Guard held = state->operation_lock().try_lock();
  auto cancelled = [this]() -> asio::awaitable<bool> {
    jobs::Job job = start("early");
    EXPECT_TRUE(jobs::cancel(*state, "early"));
    EXPECT_TRUE(job.cancelled());
    auto guard = co_await job.lock_operation();
    co_return guard.has_value();
  };
  asio::io_context io;
  EXPECT_FALSE(run_on(io, cancelled()));
  held.release();
  io.run();
  EXPECT_FALSE(state->operation_lock().is_locked());
}

TEST_F(JobTest, ABatchEndsWithItsLastItemAndKeepsToItsLimit) {
  std::vector<int> items(9);
  std::atomic<int> running = 0, most = 0, finished = 0;
  std::chrono::steady_clock::time_point last_end;
  auto batch = [&]() -> asio::awaitable<Result<void>> {
    jobs::Job job = start("batch");
    auto item = [&](const int&, const base::CancelFlag&) -> asio::awaitable<Result<void>> {
      // Reading the maximum and storing it back are separate steps; that works because the batch
      // runs its items one handler at a time.
      most = std::max(most.load(), ++running);
      co_await sleep_for(5ms);
      --running;
      ++finished;
      // Overwritten by each item, so it ends up as the time the last one finished.
      last_end = std::chrono::steady_clock::now();
      co_return Result<void>{};
    };
    auto result = co_await job.for_each_parallel(items, 3, item);
    job.finish(std::string("完成"));
    co_return result;
  };
  auto result = test_support::run_task(batch());
  const auto after_last = std::chrono::steady_clock::now() - last_end;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(finished, 9);
  // Equality checks both sides: the batch never exceeds three items at once, and it does reach
  // three.
  EXPECT_EQ(most, 3);
  EXPECT_LT(after_last, 20ms);

  std::vector<int> none;
  auto empty = [&]() -> asio::awaitable<Result<void>> {
    jobs::Job job = start("empty");
    auto item = [](const int&, const base::CancelFlag&) -> asio::awaitable<Result<void>> {
      // An item that ran would fail the batch, so a successful result proves that none was
      // started.
      co_return fail(std::string("不该运行"));
    };
    auto done = co_await job.for_each_parallel(none, 4, item);
    job.finish(std::string("完成"));
    co_return done;
  };
  EXPECT_TRUE(test_support::run_task(empty()));
}

TEST_F(JobTest, TheFirstFailureStopsTheBatchAndIsItsResult) {
  struct Case {
    const char* name;
    int failing;  // the item that fails
    bool throws;  // by an exception instead of a result
    const char* error;
  };
  const Case cases[] = {
      {"failure", 2, false, "第 2 项失败"},
      {"exception", 2, true, "安装意外中断，请重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7};
    std::atomic<int> started = 0, saw_stop = 0;
    bool job_cancelled = false;
    auto batch = [&]() -> asio::awaitable<Result<void>> {
      jobs::Job job = start(c.name);
      auto item = [&](const int& index,
                      const base::CancelFlag& stop) -> asio::awaitable<Result<void>> {
        ++started;
        if (index == c.failing) {
          if (c.throws) throw std::runtime_error("boom");
          // Items 0 and 1 are already looping when item 2 fails. Their own later failures must not
          // replace its error as the result.
          co_return fail("第 " + std::to_string(index) + " 项失败");
        }
        // The others run until told to stop, as a download does.
        while (!stop->load()) co_await sleep_for(1ms);
        ++saw_stop;
        co_return fail(std::string("已停止"));
      };
      auto result = co_await job.for_each_parallel(items, 3, item);
      // Read before `finish`, while the job still exists, to see the flag as the batch left it.
      job_cancelled = job.cancelled();
      job.finish(std::string("完成"));
      co_return result;
    };
    auto result = test_support::run_task(batch());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // With a limit of three, items 0 to 2 start and 3 to 7 never do; the two that did not fail are
    // the ones that saw the stop.
    EXPECT_EQ(started, 3);
    EXPECT_EQ(saw_stop, started - 1);
    // The failure stopped the rest through the job's flag, and lowered it again.
    EXPECT_FALSE(job_cancelled);
  }
}

TEST_F(JobTest, ACancelStopsTheBatch) {
  std::vector<int> items(20);
  std::atomic<int> started = 0;
  auto batch = [&]() -> asio::awaitable<Result<void>> {
    jobs::Job job = start("cancelled");
    auto item = [&](const int&, const base::CancelFlag& stop) -> asio::awaitable<Result<void>> {
      // Cancels by id from inside the second item, so both running items find the flag raised
      // after their sleep and fail with the text expected below.
      if (++started == 2) jobs::cancel(*state, "cancelled");
      co_await sleep_for(1ms);
      if (stop->load()) co_return fail(std::string("已取消"));
      co_return Result<void>{};
    };
    auto result = co_await job.for_each_parallel(items, 2, item);
    job.finish(std::string("完成"));
    co_return result;
  };
  auto result = test_support::run_task(batch());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "已取消");
  EXPECT_LE(started, 3);
}

// The caller of a batch is cancelled while its workers are inside blocking
// steps that read the caller's items, or as the first item starts (that item
// then goes at its first wait, before its step): the batch starts no further
// item, ends only after every started step did, and then the caller goes on
// cancelled with its flag as it was.
TEST_F(JobTest, ACancelledCallersBatchEndsOnlyAfterItsWorkers) {
  enum class CancelAt { steps_blocking, first_item };
  for (CancelAt at : {CancelAt::steps_blocking, CancelAt::first_item}) {
    SCOPED_TRACE(at == CancelAt::steps_blocking ? "while the steps block" : "as an item starts");
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> entered = 0, stepped = 0, left = 0;
    int left_at_end = -1;
    bool ended = false;
    std::exception_ptr ended_with;
    // Calls the free function with a flag of no job, so the caller's cancel can arrive only
    // through the asio slot.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto caller = [&]() -> asio::awaitable<void> {
      // Lives in the caller's frame, and the blocking steps read it by reference. A batch that
      // ended early would destroy it under a step still waiting at the gate.
      std::vector<std::string> items(8, std::string(64, 'x'));
      auto item = [&, gate](std::size_t index,
                            const base::CancelFlag&) -> asio::awaitable<Result<void>> {
        if (++entered == 1 && at == CancelAt::first_item)
          cancel.emit(asio::cancellation_type::terminal);
        auto step = [gate, &items, &stepped, index] {
          ++stepped;
          gate.wait();
          return items[index].size();
        };
        const std::size_t size = co_await base::blocking(std::move(step));
        // Counted once the worker has resumed after its step, and before the sleep, where a
        // cancelled worker may be thrown out.
        ++left;
        co_await sleep_for(1ms);
        if (size != 64) co_return fail(std::string("条目已损坏"));
        co_return Result<void>{};
      };
      (void)co_await jobs::for_each_parallel(items.size(), 2, item, flag, "中断");
    };
    auto record = [&](std::exception_ptr error) {
      ended = true;
      ended_with = error;
      // Taken at the moment the caller ends, so workers that resume later cannot make up the
      // number.
      left_at_end = left;
    };
    asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), record));
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (entered < (at == CancelAt::first_item ? 1 : 2) &&
           std::chrono::steady_clock::now() < limit)
      io.run_one_for(10ms);
    // Posted so that the signal is emitted by a handler on `io`, in turn with the coroutines it
    // cancels.
    if (at == CancelAt::steps_blocking)
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    io.run_for(100ms);
    // A run that ends leaves the context stopped, and further runs would return at once without
    // this.
    io.restart();
    // When the cancel comes with the first item no step may have started, and the batch is then
    // free to have ended already.
    if (stepped > 0) EXPECT_FALSE(ended) << "the batch ended while its steps still ran";
    release.set_value();
    while (!ended && std::chrono::steady_clock::now() < limit) io.run_one_for(10ms);
    // The blocking steps' frames end on the pool after the batch has: they
    // hold the loop's work until then, and the loop goes only after them.
    io.restart();
    io.run_for(5s);
    ASSERT_TRUE(ended);
    EXPECT_LE(entered, 2);
    // Each step that started has its worker back before the caller ended; when none started, both
    // sides are 0.
    EXPECT_EQ(left_at_end, stepped.load());
    if (at == CancelAt::steps_blocking) EXPECT_EQ(stepped, 2);
    ASSERT_TRUE(ended_with);
    try {
      std::rethrow_exception(ended_with);
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    } catch (...) {
      ADD_FAILURE() << "not ended as cancelled";
    }
    EXPECT_FALSE(flag->load());
  }
}

}  // namespace

namespace {

TEST_F(JobTest, APauseEndsAtTheJobsCancelAndAPlainFlagsAtItsEnd) {
  std::chrono::steady_clock::time_point cancelled_at;
  auto paused = [&]() -> asio::awaitable<bool> {
    jobs::Job job = start("paused");
    std::thread canceller([&] {
      std::this_thread::sleep_for(30ms);
      cancelled_at = std::chrono::steady_clock::now();
      jobs::cancel(*state, "paused");
    });
    const bool went_on = co_await jobs::pause_unless_cancelled(10s, job.cancel_flag());
    // The cancel is what ended the pause, so the thread is at its end and this hardly holds up the
    // loop.
    canceller.join();
    job.finish(std::string("完成"));
    co_return went_on;
  };
  EXPECT_FALSE(test_support::run_task(paused()));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 100ms);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(test_support::run_task(jobs::pause_unless_cancelled(5ms, flag)));
  flag->store(true);
  // The flag is already raised here, so the answer is false. Just the answer is checked, not how
  // long the pause took.
  EXPECT_FALSE(test_support::run_task(jobs::pause_unless_cancelled(10s, flag)));
}

}  // namespace

}  // namespace jobs
