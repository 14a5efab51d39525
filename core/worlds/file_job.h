#pragma once
// The life of a long world file job: it waits for the file-task lock while
// watching its cancel, runs its body on the blocking pool, and ends with one
// final "job-progress" report, whatever happened.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/state/app_state.h"

namespace worlds {

inline constexpr std::string_view kWaitingForFileTask = jobs::kWaitingForFileTask;
inline constexpr std::string_view kCancelledWhileWaiting = "已取消，原有存档保留。";

// Runs `body` as `job`, whose ending names the failed body's message and the
// detail of a body that ended without a result; `cancelled` is the final
// message of a cancel while waiting.
boost::asio::awaitable<void> run_file_job(jobs::Job job, std::string_view cancelled,
                                          std::function<Result<std::string>()> body);

}  // namespace worlds
