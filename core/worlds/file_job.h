#pragma once
// The life of a long world file job: it waits for the file-task lock while
// watching its cancel flag, runs its body on the blocking pool, and ends
// with one final "job-progress" report, whatever happened.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/state/app_state.h"

class App;

namespace worlds {

inline constexpr std::string_view kWaitingForFileTask = "正在等待文件任务";
inline constexpr std::string_view kCancelledWhileWaiting = "已取消，原有存档保留。";

// The job's fixed texts.
struct FileJobTexts {
  std::string_view cancelled;    // final message of a cancel while waiting
  std::string_view unfinished;   // final message of a failed body
  std::string_view interrupted;  // detail when the body ended without a result
};

// Runs `body` as the job `job_id`; the flag stays in the cancel-flag table
// until the job ends, and is removed then.
boost::asio::awaitable<void> run_file_job(std::shared_ptr<App> app, std::string job_id,
                                          CancelFlag cancel, FileJobTexts texts,
                                          std::function<Result<std::string>()> body);

// Stores a new cancel flag under `job_id`; "任务锁定失败" when the table is broken.
Result<CancelFlag> store_cancel_flag(AppState& state, const std::string& job_id);

}  // namespace worlds
