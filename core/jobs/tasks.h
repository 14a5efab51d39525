#pragma once
// Long jobs: titled steps, "job-progress" events, the end-of-job notice and
// cancel flags.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/state/app_state.h"

namespace state {
class App;
}

namespace jobs {

// The step titles of the jobs an assistant plan starts as a page does:
// the plan's table and the jobs themselves name the same steps.
inline constexpr std::string_view kInstallStepFiles = "下载并校验游戏文件";
inline constexpr std::string_view kInstallStepJava = "准备兼容的 Java";
inline constexpr std::string_view kInstallStepRecord = "创建并保存实例";
inline constexpr std::string_view kImportStepCheckSource = "检查来源实例";
inline constexpr std::string_view kImportStepCopy = "复制并导入实例";
inline constexpr std::string_view kImportStepRefresh = "刷新实例列表";
inline constexpr std::string_view kLaunchStep = "启动游戏进程";

// How far a job that knows its sizes has got, in bytes.
struct Bytes {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Stores the job's steps, all pending, replacing an earlier list of that id.
// (`register` itself is a reserved word.)
void register_steps(state::AppState& state, std::string_view job_id,
                    const std::vector<std::string>& titles);

// Completes the running step, starts the first pending step with this title,
// and reports the title as the job's progress.
void begin(const state::App& app, std::string_view job_id, std::string_view title,
           std::optional<Bytes> bytes = std::nullopt);

// Closes the running steps, as failed or completed, without an event.
void finish(state::AppState& state, std::string_view job_id, bool failed);

// The step titles of one assistant plan action kind.
std::vector<std::string> action_steps(std::string_view action_kind);

// The job id of a long job: the page's request id when it sent one, else a new UUID text.
std::string job_id(std::optional<std::string_view> request_id);

// Raises the flag of the job and wakes what it waits on; false when the
// table is broken. An id without a job is no fault.
bool cancel(state::AppState& state, std::string_view job_id);

// A job's entry in the cancel-flag table for as long as the job runs;
// `wake`, when given, is called on the canceller's thread by cancel().
class CancelScope {
 public:
  CancelScope(state::AppState& state, std::string job_id, std::function<void()> wake = {},
              base::CancelFlag flag = nullptr);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  // The entry for an id that no running job holds: `taken` when one does,
  // `broken` when the table cannot be locked.
  static Result<std::unique_ptr<CancelScope>> claim(state::AppState& state, std::string job_id,
                                                    std::string_view taken,
                                                    std::string_view broken);
  const base::CancelFlag& flag() const { return flag_; }
  bool cancelled() const { return flag_->load(); }
  // False when the table was broken, so no cancel can reach the job.
  bool entered() const { return entered_; }

 private:
  struct Claimed {};
  CancelScope(state::AppState& state, std::string job_id, base::CancelFlag flag, Claimed);
  state::AppState& state_;
  std::string job_id_;
  base::CancelFlag flag_;
  bool entered_ = false;
  bool wakes_ = false;
};

inline constexpr std::string_view kNotifyDoneTitle = "任务已完成";
inline constexpr std::string_view kNotifyFailedTitle = "任务未完成";
inline constexpr std::string_view kHostDoneBody = "操作已完成。";
inline constexpr std::string_view kHostFailedBody = "打开启动器查看原因。";
inline constexpr std::string_view kLegacyBody = "打开启动器查看详情。";

}  // namespace jobs

namespace jobs {

// Emits "job-progress" for the job; on its last event (`done`) closes its
// steps and notifies the player when the launcher is not in view. The
// bytes, when the job knows them, follow the other members. Jobs report
// through jobs::Job and jobs::Reporter, which call this.
void progress(const state::App& app, std::string_view job_id, std::string_view label,
              std::uint64_t current, std::uint64_t total, bool done,
              std::optional<std::string_view> error,
              std::optional<jobs::Bytes> bytes = std::nullopt);

}  // namespace jobs
