#pragma once
// Everything the game process is started with: the JVM arguments with the
// agents, account and collector flags, the main class, the game arguments
// with their placeholders, auto-join and window size, every path in its
// canonical form, the argument file, the environment and the folder.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/game/launch/game_process.h"
#include "core/game/launch/gc_policy.h"
#include "core/game/launch/launch_options.h"
#include "core/game/versions/placeholders.h"
#include "core/state/records.h"
#include "platform/platform_identity.h"

namespace state {
class App;
}
namespace state {
class AppState;
}

namespace game::launch {

inline constexpr std::string_view kClassPathSeparatorInPath = "path segment contains separator `:`";
inline constexpr std::string_view kLoggingChecksumMissing = "官方日志配置缺少校验信息";
inline constexpr std::string_view kLoggingChecksumMismatch =
    "官方日志配置校验失败，请联网补全此实例。";
inline constexpr std::string_view kMainClassMissing = "版本缺少入口类";
inline constexpr std::string_view kMainClassInvalid = "版本入口类无效。";
inline constexpr std::string_view kGameArgumentsMissing = "版本缺少游戏参数";
inline constexpr std::string_view kUnsupportedPlaceholder = "这个实例使用了暂不支持的启动变量。";
inline constexpr std::string_view kLauncherName = "Kestrove";
inline constexpr std::string_view kLauncherVersion = "0.6.22";
// The one logging argument a version may bring: the configuration file, nothing else.
inline constexpr std::string_view kLoggingArgumentForm = "-Dlog4j.configurationFile=${path}";
inline constexpr std::uint32_t kDefaultWindowWidth = 1280;
inline constexpr std::uint32_t kDefaultWindowHeight = 736;

// The launch's working values the command line is built from.
struct CommandLineInputs {
  std::filesystem::path data_dir;
  std::filesystem::path content_root;
  state::Instance instance;
  game::launch::Options options;
  std::string microsoft_client_id;
  const json::value* version_document = nullptr;
  std::string core_jar_id;
  std::vector<std::filesystem::path> class_path;  // libraries in version order, then the core jar
  std::filesystem::path assets_folder;
  std::string asset_index_name;
  std::filesystem::path natives_folder;
  std::string java;
  std::uint32_t memory_mb = 0;
  std::string player_name;
  std::string uuid;
  std::string access_token;
  std::string user_type;
  std::vector<std::string> account_arguments;
  std::vector<std::string> skin_arguments;
  std::string version_name;  // the base game version, else the instance's version
  std::string bridge_token;  // for the environment, never the command line others can read
  platform::PlatformIdentity system = platform::this_platform();
};

struct GameCommandLine {
  GameCommand command;
  std::optional<std::filesystem::path> argument_file;
  game::launch::Decision collector;
};

// The placeholder table of the launch.
Result<game::versions::Variables> placeholder_table(const CommandLineInputs& inputs);

// Adds ",classpath.jar" and "," + the core jar's file name to an ignore-list
// argument that lacks them.
std::string adjusted_ignore_list(std::string_view argument, std::string_view core_jar_id);

// The environment of the game: UTF-8 text, no inherited library paths, Java
// options or class path.
std::vector<std::pair<std::string, std::optional<std::string>>> game_environment_changes();

// Whether the JVM, given this argument, would run code from outside the game's
// class path or read more options from a file it names: agents, a replaced or
// patched boot class path, option and argument files, late agent loading.
bool loads_foreign_code(std::string_view argument);

// The first argument a launch of the version would give the JVM from the
// version itself that loads foreign code: every item of `arguments.jvm`,
// whatever its rules, expanded with `variables`, and the logging argument,
// which counts unless it has exactly the official form.
std::optional<std::string> foreign_code_argument(const json::value& document,
                                                 const game::versions::Variables& variables);

boost::asio::awaitable<Result<GameCommandLine>> build_command_line(const state::App& app,
                                                                   CommandLineInputs inputs);

}  // namespace game::launch
