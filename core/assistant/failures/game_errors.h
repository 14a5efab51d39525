#pragma once
// Failure reports of game runs: whether a launch or a game's end went wrong,
// the logs of that run, a rule-based explanation, and the pending table the
// page reads the reports from.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class App;
}
namespace state {
class AppState;
}

namespace assistant::failures {

struct Finding {
  std::string title;
  std::string detail;
  std::string evidence;  // the log line that triggered the rule
  bool operator==(const Finding&) const = default;
};

struct Log {
  std::string file;  // label of the excerpt
  std::string text;  // the excerpt, credentials redacted
  std::uint64_t modified = 0;
  bool operator==(const Log&) const = default;
};

struct Report {
  std::string token;
  std::string instance_id;
  std::string instance_name;
  std::optional<std::int32_t> code;
  std::uint64_t started_at = 0;
  std::uint64_t created_at = 0;
  std::string title;
  std::string summary;
  std::vector<Finding> findings;
  std::vector<std::string> suggestions;
  std::vector<Log> logs;
  std::string analysis_kind;
  bool delivered = false;  // not part of the JSON form
};

inline constexpr std::string_view kLaunchFailedTitle = "游戏未能启动";
inline constexpr std::string_view kGameEndedTitle = "游戏异常结束";
inline constexpr std::string_view kLauncherCheckLabel = "启动器检查";
inline constexpr std::string_view kNoFindingSummary =
    "游戏没有正常结束，目前的本次日志不足以确定原因。退出码本身不是诊断结论，可以查看日志或使用 AI "
    "分析。";
inline constexpr std::string_view kNoFindingSuggestion =
    "保留本次日志与存档，检查最近新增的模组、资源包或 Java 设置；不要直接清空实例。";
inline constexpr std::string_view kLaunchCheckFailedPrefix = "启动检查未通过：";
inline constexpr std::size_t kPendingReportLimit = 20;
inline constexpr std::string_view kReportsUnavailable = "错误记录不可用";

// The report as a JSON value (written with its members in ascending key order).
json::value report_value(const Report& report);

// Wall-clock milliseconds since 1970; 0 before it.
std::uint64_t millis();

// A report of the run, or nothing to report: the player stopped the game (the
// stop request is used up), the instance is gone, or a clean exit (code 0, no
// launcher message) left no crash report or JVM error file of this run.
// `code` is the exit status when the game exited by itself. Reads files.
std::optional<Report> prepare(state::AppState& state, std::string_view instance_id,
                              std::uint64_t started_at, std::optional<std::int32_t> code,
                              std::optional<std::string_view> launcher_message);

// An excerpt of one log file of the run: a regular file (a link is refused)
// modified at or after `started_at`. Crash reports and JVM error files keep
// their head and tail, other logs their tail.
std::optional<Log> log(const std::filesystem::path& path, std::string_view label,
                       std::uint64_t started_at);

// Keeps the report pending (the oldest of more than 20 is evicted), brings
// the launcher forward unless it is quitting, and emits "game-failure".
void publish(const state::App& app, const Report& report);

// The oldest pending report not yet handed out, now marked as handed out; null
// when every one was. Reports stay pending (an AI analysis may still want them).
Result<json::value> game_error_pending(state::AppState& state);
// Marks the report as handed out; an unknown token is no error.
Result<void> game_error_ack(state::AppState& state, std::string token);

}  // namespace assistant::failures
