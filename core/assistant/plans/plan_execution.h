#pragma once
// Running a confirmed plan as a job of the plan's id: the checks before it
// starts, the actions in order with a receipt each, and the follow-up
// request that lets the assistant read what code, diagnostics and scans
// found.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/assistant_records.h"

namespace state {
class App;
class AppState;
}  // namespace state

namespace assistant::plans {

inline constexpr std::size_t kMaxFinalCharacters = 1600;
inline constexpr std::string_view kNeedsConfirmation = "这项操作需要用户确认，不能自动执行";
inline constexpr std::string_view kPlanGone = "计划已执行、已取消或已过期，请重新提问。";
inline constexpr std::string_view kPlanStopped = "已停止计划；之前完成的步骤已保留。";
inline constexpr std::string_view kFeedbackStep = "AI 分析执行回执";

// Checks and takes the plan, registers its job and starts the run; answers
// the job id (the plan id) at once.
boost::asio::awaitable<Result<std::string>> execute_plan(state::AppState& state,
                                                         std::shared_ptr<state::App> app,
                                                         std::string id,
                                                         std::optional<bool> automatic);

// The follow-up request text for a run of `request` with these receipts.
std::string feedback_request(std::string_view request, const json::array& receipts);

}  // namespace assistant::plans
