#pragma once
// The pieces of a mod loader install that need no network or process: the
// loader names, the choice of a version from the services' lists, checksum
// documents, and what an official installer jar and its folder need.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace game::install {

inline constexpr std::string_view kLoaderListInvalid = "加载器列表格式无效";
inline constexpr std::string_view kNoLoaderVersion = "没有可安装的加载器版本";
inline constexpr std::string_view kNoForge = "Minecraft {} 暂无可安装的 Forge";
inline constexpr std::string_view kNeoForgeNot1201 =
    "NeoForge 自动安装支持 1.20.2 及以后版本；1.20.1 请使用 Forge。";
inline constexpr std::string_view kNeoForgeUnsupported = "这个版本暂不支持 NeoForge 自动安装";
inline constexpr std::string_view kNoStableNeoForge = "Minecraft {} 暂无稳定版 NeoForge";
inline constexpr std::string_view kChecksumMissing = "加载器校验信息缺失";
inline constexpr std::string_view kChecksumMalformed = "加载器 SHA-1 格式错误";
inline constexpr std::string_view kInstallerCorrupt = "加载器安装包损坏";
inline constexpr std::string_view kVersionJsonCorrupt = "版本配置损坏";
inline constexpr std::string_view kInstallProfileMissing = "安装包缺少配置";
inline constexpr std::string_view kInstallProfileCorrupt = "安装配置损坏";
inline constexpr std::string_view kInstallProfileWithoutId = "安装配置没有版本 ID";

inline constexpr std::size_t kInstallerEntryCap = 2'000'000;

inline constexpr std::string_view kVanillaLabel = "原版";

// "Fabric", "Quilt", "Forge", "NeoForge"; anything else (vanilla included) `kVanillaLabel`.
std::string label(std::string_view kind);

// Whether an instance's stored loader is the plain game, by kind or by label.
bool is_vanilla(std::string_view loader);

// A loader version named from outside before it becomes part of a URL or a file name.
bool valid_loader_version(std::string_view version);

// The loader version to install from a Fabric or Quilt loader list.
Result<std::string> choose_fabric_loader(const json::value& list);

// The recommended, else latest, Forge of the promotions document.
Result<std::string> choose_forge_version(const json::value& promotions,
                                         std::string_view game_version);

// The newest stable NeoForge for the game version in the maven metadata.
Result<std::string> choose_neoforge_version(std::string_view metadata_xml,
                                            std::string_view game_version);

// The lower-case SHA-1 a checksum document names first.
Result<std::string> checksum_token(std::string_view document);

// The id of the version file an installer jar will write.
Result<std::string> installer_version_id(const std::filesystem::path& installer);

// Writes the launcher profile file official installers insist on, when missing.
Result<void> ensure_launcher_profiles(const std::filesystem::path& root);

}  // namespace game::install
