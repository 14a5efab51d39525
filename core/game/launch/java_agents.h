#pragma once
// The store of Java agent jars in agents/ of the data directory: imports of
// the player's jars, the JVM arguments of enabled agents, and the built-in
// agent that maximizes the game window.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/game/launch/launch_options.h"

namespace state {
class AppState;
}

namespace game::launch {

inline constexpr std::string_view kAgentFileInvalid = "Agent 文件名无效";
inline constexpr std::string_view kNotAPlainJar = "请选择不超过 64 MB 的普通 JAR 文件";
inline constexpr std::string_view kNotAJar = "Agent 不是有效 JAR";
inline constexpr std::string_view kNoManifest = "JAR 缺少清单";
inline constexpr std::string_view kNoPremainClass =
    "此 JAR 没有 Premain-Class，不能作为 Java Agent 附加。";
inline constexpr std::string_view kTooManyAgents = "最多附加 16 个 Agent";
inline constexpr std::string_view kAgentMissing =
    "Agent「{}」文件已不存在，请在实例设置中停用或重新导入。";

inline constexpr std::string_view kWindowAgentFile = "vantlock-window-agent.jar";
inline constexpr std::uintmax_t kMaxAgentBytes = 64ull << 20;

// Path of a stored agent jar; `file` must be a plain "*.jar" file name.
Result<std::filesystem::path> agent_path(const std::filesystem::path& data_dir,
                                         std::string_view file);

// One "-javaagent:" argument per enabled agent, in list order.
Result<std::vector<std::string>> args(const std::vector<Agent>& agents,
                                      const std::filesystem::path& data_dir);

// The argument that attaches the built-in window agent, writing the jar first
// when the copy on disk is missing or differs.
Result<std::string> maximize_agent(const std::filesystem::path& data_dir);

// The built-in window agent jar.
std::string_view builtin_window_agent();

// Command `import_java_agent`: copies the jar at `source` into the store and
// adds it, disabled, to the instance's agents.
boost::asio::awaitable<Result<Options>> import_java_agent(state::AppState& state, std::string id,
                                                          std::string source);

}  // namespace game::launch
