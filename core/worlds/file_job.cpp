#include "core/worlds/file_job.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/base/async_mutex.h"
#include "core/base/runtime.h"
#include "core/jobs/tasks.h"
#include "core/state/app.h"

namespace worlds {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTaskTableBroken = "任务锁定失败";

// The lock's waiter, shared with the task that waits for it: the semaphore
// cannot take a waiter back, so a job cancelled while waiting leaves this
// behind, and it hands the lock straight on when its turn comes.
struct LockWait {
  std::mutex mutex;
  AsyncMutex::Guard guard;
  bool held = false;
  bool abandoned = false;
};

// Parameters by value: this task outlives the one that started it.
asio::awaitable<void> take_lock(std::shared_ptr<LockWait> wait, AsyncMutex* lock) {
  AsyncMutex::Guard guard = co_await lock->lock();
  std::lock_guard hold(wait->mutex);
  if (wait->abandoned) co_return;  // the guard goes now
  wait->guard = std::move(guard);
  wait->held = true;
}

// The lock, or nothing when the flag was set first.
asio::awaitable<std::optional<AsyncMutex::Guard>> lock_or_cancel(AsyncMutex& lock,
                                                                 const CancelFlag& cancel) {
  auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<LockWait>();
  asio::co_spawn(executor, take_lock(wait, &lock), asio::detached);

  asio::steady_timer timer(executor);
  for (int tick = 0;; ++tick) {
    {
      std::lock_guard hold(wait->mutex);
      if (wait->held) co_return std::move(wait->guard);
      // The flag is read every 100 ms, as the cancel command promises.
      if (tick % 10 == 0 && cancel->load()) {
        wait->abandoned = true;
        co_return std::nullopt;
      }
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void remove_flag(AppState& state, const std::string& job_id, const CancelFlag& cancel) {
  auto flags = state.cancel_flags.lock();
  if (!flags) return;  // a broken table keeps the flag
  if (auto it = (*flags)->find(job_id); it != (*flags)->end() && it->second == cancel)
    (*flags)->erase(it);
}

}  // namespace

Result<CancelFlag> store_cancel_flag(AppState& state, const std::string& job_id) {
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  auto flags = state.cancel_flags.lock();
  if (!flags) return fail(std::string(kTaskTableBroken));
  (**flags)[job_id] = cancel;
  return cancel;
}

asio::awaitable<void> run_file_job(std::shared_ptr<App> app, std::string job_id, CancelFlag cancel,
                                   FileJobTexts texts, std::function<Result<std::string>()> body) {
  AppState& state = *app->state();
  minecraft::progress(*app, job_id, kWaitingForFileTask, 0, 1, false, std::nullopt);
  std::optional<AsyncMutex::Guard> operation =
      co_await lock_or_cancel(state.operation_lock(), cancel);
  if (!operation) {
    remove_flag(state, job_id, cancel);
    minecraft::progress(*app, job_id, texts.cancelled, 1, 1, true, kCancelledWhileWaiting);
    co_return;
  }

  Result<std::string> outcome = fail(std::string(texts.interrupted));
  try {
    auto work = [body = std::move(body)] { return body(); };
    outcome = co_await runtime::blocking(std::move(work));
  } catch (...) {
    outcome = fail(std::string(texts.interrupted));
  }
  tasks::finish(state, job_id, !outcome.has_value());
  remove_flag(state, job_id, cancel);
  if (outcome)
    minecraft::progress(*app, job_id, *outcome, 1, 1, true, std::nullopt);
  else
    minecraft::progress(*app, job_id, texts.unfinished, 1, 1, true, outcome.error());
  operation->release();
}

}  // namespace worlds
