#pragma once
// An instance's content folders: the kinds and their folders, what the
// instance can manage (mod loader, shader loaders, simulation distance), the
// listing the content pages show, and the import of chosen files, which
// never replaces a file and never leaves a half-written one under its name.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/game/launch/instance_settings_files.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace content::folders {

inline constexpr std::string_view kUnknownKind = "未知的内容分类";
inline constexpr std::string_view kBadName = "文件名无效";
inline constexpr std::string_view kNoShaderLoader =
    "未检测到 Iris 或 OptiFine。安装兼容的光影组件后可管理光影包。";
inline constexpr std::string_view kNoModLoader = "此实例未检测到模组加载器，不能管理模组。";
inline constexpr std::string_view kScreenshotsNotImported = "截图请从游戏中生成。";
inline constexpr std::string_view kTooManyFiles = "一次最多导入 100 个文件。";
inline constexpr std::string_view kNotAPlainFile = "请选择小于 512 MB 的普通文件。";
inline constexpr std::string_view kWrongFileType =
    "模组需要 JAR 文件，资源包和光影包需要 ZIP 文件。";
inline constexpr std::string_view kNotAnArchive = "文件不是有效的 JAR / ZIP 压缩包";
inline constexpr std::string_view kNoPackMeta = "资源包根目录缺少 pack.mcmeta。";
inline constexpr std::string_view kTargetExists =
    "「{}」已存在，已导入 {} 个文件；请检查文件夹后再试。";
inline constexpr std::string_view kSourceChanged = "复制期间源文件发生变化，请重试。";
inline constexpr std::string_view kCannotSave = "无法保存文件：{}";

inline constexpr std::size_t kMaxImportFiles = 100;
inline constexpr std::uint64_t kMaxContentFileBytes = 536'870'912;
inline constexpr std::size_t kMaxListedEntries = 2000;
inline constexpr std::size_t kMaxScannedMods = 1024;

struct Capabilities {
  std::string version;  // the core game JAR id the version file resolves to
  bool mods = false;
  bool shaders = false;
  bool simulation = false;
  bool iris = false;
  bool optifine = false;
};

// The folder of a kind under the game folder.
Result<std::string> folder(std::string_view kind);

// The path of a content file of `kind` named by the page or a chosen file.
Result<std::filesystem::path> item_path(const std::filesystem::path& game_dir,
                                        std::string_view kind, std::string_view name);

Result<Capabilities> capabilities(state::AppState& state, const state::Instance& instance);

// "iris" and then "optifine", for those present.
Result<std::vector<std::string>> shader_loaders(state::AppState& state,
                                                const state::Instance& instance);

Result<void> check_support(state::AppState& state, const state::Instance& instance,
                           std::string_view kind);

// The `resourcePacks` list of options.txt; empty when missing or unreadable as a list.
Result<std::vector<std::string>> packs(const std::filesystem::path& game_dir);

json::value video_json(const game::launch::instance_content::Video& video);

// The listing of one kind; the caller holds the file-task lock.
Result<json::value> list(state::AppState& state, std::string_view instance_id,
                         std::string_view kind);

// Copies `sources` into the kind's folder; the caller holds the file-task lock.
Result<std::uint64_t> import(state::AppState& state, std::string_view instance_id,
                             std::string_view kind, const std::vector<std::string>& sources);

// The commands: each waits for the file-task lock and holds it to its end.
boost::asio::awaitable<Result<json::value>> instance_content(state::AppState& state, std::string id,
                                                             std::string kind);
boost::asio::awaitable<Result<std::uint64_t>> content_import(state::AppState& state, std::string id,
                                                             std::string kind,
                                                             std::vector<std::string> paths);

}  // namespace content::folders
