#pragma once
// What the pages read at start and how they change the settings: the state
// snapshot, the settings save and the instance list.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/state/records.h"
#include "core/state/settings_rules.h"

namespace state {
class AppState;
}

namespace rpc {

inline constexpr std::string_view kSnapshotDatabaseUnreadable = "读取配置失败";
inline constexpr std::string_view kLauncherBehaviorInvalid = "请选择有效的启动器行为";
inline constexpr std::string_view kLanguageUnsupported = "请选择支持的界面语言。";
inline constexpr std::string_view kDownloadThreadsInvalid = "并行下载数应在 1–32 之间";
inline constexpr std::string_view kPlayerNameInvalid = "本地玩家名须为 3–16 位字母、数字或下划线。";
inline constexpr std::string_view kModelMissing = "请填写模型 ID。";
inline constexpr std::string_view kAutomationDirUnreadable = "无法读取工作目录，请重新选择。";
inline constexpr std::string_view kAutomationDirTooBroad =
    "请选择具体项目文件夹，不要选择磁盘根目录或整个用户目录。";

// Settings, instances, archived instances, accounts, the online flag,
// whether a provider key is set, the running games, the data directory, the
// platform and the machine's memory.
boost::asio::awaitable<Result<json::value>> snapshot(state::AppState& state);

// Checks and normalises a whole Settings record, stores a new provider key
// when one is given, and saves the settings (the stored player name stays).
// The first refusal answers and nothing is stored; a key stored for a save
// that then fails is taken back.
boost::asio::awaitable<Result<void>> save_settings(state::AppState& state, state::Settings settings,
                                                   std::optional<std::string> key);

// The checks and normalisation of save_settings alone.
Result<state::Settings> checked_settings(state::Settings settings);
// The core's sentences and order of the shared settings checks.
const state::SettingsRules& settings_rules();

// {"instances", "running"}.
Result<json::value> instance_list(state::AppState& state);

}  // namespace rpc
