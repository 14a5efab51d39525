#pragma once
// The AI's analysis of a pending failure report: the run's logs, the
// instance's facts and its installed mods go to the AI provider, and a usable
// answer replaces the report's rule-based explanation. Any failure leaves the
// report as it was.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::failures::analysis {

inline constexpr std::string_view kRequestInvalid = "分析请求无效";
inline constexpr std::string_view kReportExpired = "错误记录已过期，请重新启动游戏后分析本次日志。";
inline constexpr std::string_view kSettingsUnavailable = "设置不可用";
inline constexpr std::string_view kJobTableUnavailable = "任务状态不可用";
inline constexpr std::string_view kAlreadyRunning = "分析请求已经开始";
inline constexpr std::string_view kCancelled = "已取消 AI 分析";
inline constexpr std::string_view kUnreachable = "AI 分析连接失败，请稍后重试。";
inline constexpr std::string_view kStatusContext = "AI 分析";
inline constexpr std::string_view kTooLarge = "AI 分析响应过大，请重试。";
inline constexpr std::string_view kBroken = "AI 分析结果传输中断";
inline constexpr std::string_view kReplyNotJson = "AI 返回格式无效，原初步分析已保留。";
inline constexpr std::string_view kNoText = "AI 没有返回分析文本，原初步分析已保留。";
inline constexpr std::string_view kAnswerNotJson = "AI 分析格式无效，原初步分析已保留。";
inline constexpr std::string_view kSummaryUnusable = "AI 分析结论缺失或过长，原初步分析已保留。";
inline constexpr std::string_view kInventoryNote =
    "模组清单是在点击分析时读取的，可能已在崩溃后改变；以本次日志为证据。";
inline constexpr std::string_view kCauseTitle = "可能原因";

inline constexpr std::size_t kMaxReplyBytes = 131'072;
inline constexpr std::size_t kMaxModRecords = 160;
inline constexpr std::size_t kMaxSummaryCharacters = 1500;
inline constexpr std::size_t kMaxCauses = 3;
inline constexpr std::size_t kMaxSuggestions = 4;
inline constexpr std::size_t kMaxItemCharacters = 400;

// Replaces the pending report of `token` with the AI's analysis and returns
// it in its JSON form. `request_id`, a UUID chosen by the page, is the id
// `cancel_job` cancels it by; one id runs once at a time.
boost::asio::awaitable<Result<json::value>> game_error_ai(state::AppState& state, std::string token,
                                                          std::string request_id);

}  // namespace assistant::failures::analysis
