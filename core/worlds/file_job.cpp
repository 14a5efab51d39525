/*
 * Waits for the operation lock, runs the body on the blocking pool and turns each ending into one
 * report on the job.
 */
#include "core/worlds/file_job.h"

#include <optional>

#include "core/base/async_mutex.h"
#include "core/base/runtime.h"
#include "core/jobs/tasks.h"
#include "core/state/app.h"

namespace worlds {

boost::asio::awaitable<void> run_file_job(jobs::Job job, std::string_view cancelled,
                                          std::function<Result<std::string>()> body) {
  std::optional<base::AsyncMutex::Guard> operation =
      co_await job.lock_operation(jobs::Job::Waiting::reported);
  if (!operation) {
    job.finish(fail(std::string(kCancelledWhileWaiting)), cancelled);
    co_return;
  }
  std::optional<Result<std::string>> outcome;
  // An exception is swallowed here and leaves `outcome` empty, which is what selects the
  // interrupted ending below; a body that returns a failure still fills it.
  try {
    auto work = [body = std::move(body)] { return body(); };
    outcome = co_await base::blocking(std::move(work));
  } catch (...) {
  }
  // The report comes while the lock is still held.
  if (outcome)
    job.finish(*outcome);
  else
    job.finish_interrupted();
}

}  // namespace worlds
