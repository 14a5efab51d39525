#pragma once
// Per-instance launch options, kept in instance-options/<id>.json apart from
// state.json: version-type text, window mode, language, Java agents, server
// to join, chosen Java and collector.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace game::launch {

inline constexpr std::string_view kOptionsTooLarge = "启动选项过大";
inline constexpr std::string_view kOptionsInvalid = "启动选项格式错误";
inline constexpr std::string_view kCollectorInvalid = "请选择有效的垃圾回收器。";
inline constexpr std::string_view kAddressTooLong = "服务器地址过长。";
inline constexpr std::string_view kJavaGone = "所选 Java 已不存在，请重新选择。";
inline constexpr std::string_view kJavaNotAFile = "请选择 Java 可执行文件。";
inline constexpr std::string_view kSignatureInvalid = "签名最多 10 个字，不能包含控制字符。";
inline constexpr std::string_view kWindowModeInvalid = "请选择有效的游戏窗口模式";
inline constexpr std::string_view kTooManyAgentsSubmitted = "最多附加 16 个 Java Agent";
inline constexpr std::string_view kAgentNotImported = "只能使用已导入的 Java Agent";
inline constexpr std::string_view kAgentArgsInvalid = "Agent 参数过长或含无效字符";

inline constexpr std::size_t kMaxOptionsBytes = 65'536;
inline constexpr std::size_t kMaxAgents = 16;

struct Agent {
  std::string name;  // the imported jar's own file name, for display
  std::string file;  // the stored copy in agents/, "<uuid>.jar"
  bool enabled = false;
  std::string args;
  bool operator==(const Agent&) const = default;
};

struct Options {
  std::string signature = "Kestrove";
  std::string window_mode = "default";
  std::optional<bool> auto_language;
  std::vector<Agent> agents;
  bool auto_join = false;
  std::string server_address;
  std::string java_path;
  std::string garbage_collector = "auto";
  bool operator==(const Options&) const = default;
};

// The record form of command answers (keys as in the file).
void to_json(json::value& out, const Options& options);

// Reads options from a JSON value: an object (absent keys take defaults,
// unknown keys are ignored) or an array of at most eight values in key
// order. A refusal says why ("invalid length 9, expected fewer elements in
// array", "expected a string, found null", ...).
Result<Options> options_from_value(const json::value& value);
// The options as an object, keys in their written order.
json::value options_value(const Options& options);
// The file's form: pretty, two-space indent.
std::string write_options(const Options& options);
// The file's reader: one strict JSON value, then `options_from_value`; any
// refusal is "启动选项格式错误".
Result<Options> read_options(std::string_view text);

// Path of the instance's options file; the instance must exist.
Result<std::filesystem::path> path(state::AppState& state, std::string_view id);
// The instance's options; defaults when it has no file yet.
Result<Options> load(state::AppState& state, std::string_view id);

// Command `instance_launch_options`.
Result<Options> instance_launch_options(state::AppState& state, std::string_view id);
// Command `save_launch_options`: checks the submission and writes it.
boost::asio::awaitable<Result<void>> save_launch_options(state::AppState& state, std::string id,
                                                         Options options);

}  // namespace game::launch
