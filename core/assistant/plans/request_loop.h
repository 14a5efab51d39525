#pragma once
// The assistant's request loop: the player's request with a snapshot of the
// launcher goes to the AI provider, the model may call the read-only tools
// for up to four cycles, and its answer becomes a checked plan kept in the
// plan table for ten minutes.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.h"
#include "core/state/assistant_records.h"

namespace state {
class AppState;
}

namespace assistant::plans {

inline constexpr std::size_t kMaxPromptCharacters = 4000;
inline constexpr std::size_t kMaxRequests = 5;
inline constexpr std::size_t kMaxToolCalls = 5;
inline constexpr std::size_t kMaxAnswerBytes = 1'048'576;
inline constexpr std::size_t kMaxMessageCharacters = 180;
inline constexpr std::size_t kMaxStoredPlans = 10;

inline constexpr std::string_view kPromptLength = "请输入 1–4000 个字符。";
inline constexpr std::string_view kRequestTaken = "AI 请求已经开始";
inline constexpr std::string_view kAskCancelled = "已停止 AI 请求。";
inline constexpr std::string_view kAskUnreachable =
    "AI 请求超时或连接失败。请检查网络；本地实例仍可启动。";
inline constexpr std::string_view kAnswerTooLarge = "AI 响应超过 1 MB，请缩小任务。";
inline constexpr std::string_view kAnswerBroken = "AI 响应传输中断，请重试。";
inline constexpr std::string_view kTooManyReads = "AI 读取请求过多，请缩小任务。";
inline constexpr std::string_view kPlanFieldsWrong = "AI 计划字段不符合约定，未执行任何操作。";

// The command: online, 1 to 4,000 characters, the request id free in the
// cancel-flag table for as long as the request runs.
boost::asio::awaitable<Result<state::Plan>> ask_assistant(
    state::AppState& state, std::string prompt, std::string request_id,
    std::optional<std::vector<state::ChatTurn>> history);

// One request, first or follow-up: `request` is kept as given; `cancel` is
// read while the provider is awaited.
boost::asio::awaitable<Result<state::Plan>> ask_inner(
    state::AppState& state, std::string request, const std::atomic<bool>* cancel,
    std::optional<std::vector<state::ChatTurn>> history);

// Keeps `plan` in the table when it has actions: expired plans go, and the
// oldest live ones while ten or more would be left with it.
void store_plan(std::unordered_map<std::string, state::Plan>& table, const state::Plan& plan,
                std::uint64_t now);

// The plan text inside an answer's content: one Markdown fence dropped.
std::string strip_fence(std::string_view content);

}  // namespace assistant::plans
