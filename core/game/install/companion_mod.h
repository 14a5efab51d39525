#pragma once
// The launcher's own in-game mod "Vantlock_game" in Fabric instances: the
// mod cache, the copy into `mods`, and the looks at an instance's mods
// folder and version documents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace game::install {

inline constexpr std::string_view kModFileName = "Vantlock_game.jar";
inline constexpr std::string_view kNotCarried =
    "本启动器未内置 Minecraft {} 的 Vantlock_game；已跳过联机模组自动安装。";
inline constexpr std::string_view kCannotWrite = "无法写入 Vantlock_game：{}";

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

}  // namespace game::install
