#pragma once
// The launcher's own in-game mod "Vantlock_game" in Fabric instances: which
// base game version an instance runs, the mod cache, the copy into `mods`,
// and the looks at an instance's mods folder.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace vantlock_game {

inline constexpr std::string_view kModFileName = "Vantlock_game.jar";
inline constexpr std::string_view kCancelled = "已取消。";
inline constexpr std::string_view kAlreadyInMods = "Vantlock_game 已在 mods";
inline constexpr std::string_view kInstalledFor = "已安装 Vantlock_game（匹配 {}）";
inline constexpr std::string_view kWriteFailed = "Vantlock_game 写入失败：{}";
inline constexpr std::string_view kFabricApiPresent = "Fabric API 已在 mods";
inline constexpr std::string_view kFabricApiFailed = "Fabric API 未安装：{}";
inline constexpr std::string_view kNotCarried =
    "本启动器未内置 Minecraft {} 的 Vantlock_game；已跳过联机模组自动安装。";
inline constexpr std::string_view kCannotWrite = "无法写入 Vantlock_game：{}";
inline constexpr std::string_view kBaseVersionUnknown =
    "无法识别这个实例的 Minecraft 版本，请在原启动器补全版本信息后重新导入。实例名称可以保留。";
inline constexpr std::string_view kSummarySeparator = "；";
inline constexpr std::string_view kNoCatalogueInstall = "模组目录安装不可用";

// The catalogue's by-name install (instance id, kind, words, project, cancel
// flag) as the content library offers it; the core hands it over at start,
// since that library sits above this one.
using CatalogueInstall = std::function<boost::asio::awaitable<Result<std::string>>(
    AppState&, std::string, std::string, std::string, std::optional<std::string>, CancelFlag)>;
void set_catalogue_install(CatalogueInstall install);

// Puts the mod and Fabric API into a Fabric instance that asks for them; a
// summary of what was done (empty when nothing applies).
boost::asio::awaitable<Result<std::string>> ensure(AppState& state, std::string instance_id,
                                                   CancelFlag cancel);

// The base game version the instance really runs.
Result<std::string> base_mc(AppState& state, const model::Instance& instance);

// The base game version a version document names, if any.
std::optional<std::string> metadata_mc(const json::value& version);

// Whether the whole text is a game version id.
bool game_id(std::string_view text);

bool is_fabric(std::string_view loader);

// The jar names (".jar" or ".jar.disabled", any case) in the folder's `mods`.
std::vector<std::string> mod_names(const std::filesystem::path& game_dir);
bool has_vantlock_game(const std::filesystem::path& game_dir);
bool has_fabric_api(const std::filesystem::path& game_dir);

// The cached mod file for the base version, written from the carried builds
// when missing or empty; a sentence when no build is carried for it.
Result<std::filesystem::path> seed_cache(const std::filesystem::path& data_dir,
                                         std::string_view base_version);

// Copies the cached mod into the folder's `mods` unless a file of that name
// is there; a game starting meanwhile never sees half a file.
Result<void> copy_vantlock_game(const std::filesystem::path& game_dir,
                                const std::filesystem::path& cached);

}  // namespace vantlock_game
