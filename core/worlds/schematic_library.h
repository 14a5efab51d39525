#pragma once
// The schematic library of an instance: the "schematics" folder inside its
// game directory. The path rules here are the only way any schematic
// operation turns an instance and a file name into a path; the listing reads
// metadata only and gives each file a cheap identity signature.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds::schematics {

inline constexpr std::string_view kFolderName = "schematics";
inline constexpr std::uint64_t kMaxFileBytes = 67'108'864;
inline constexpr std::uint64_t kThumbnailMaxVolume = 262'144;
inline constexpr std::uint64_t kThumbnailMaxBytes = 8'388'608;
inline constexpr std::size_t kMaxListed = 4096;

inline constexpr std::string_view kCannotCreateFolder = "无法创建原理图文件夹：";
inline constexpr std::string_view kNotAFolder = "schematics 不是文件夹，请先检查实例目录。";
inline constexpr std::string_view kBadName =
    "请选择 .schem、.schematic 或 .litematic 文件，文件名不能包含路径或特殊字符。";
inline constexpr std::string_view kReservedName = "这个文件名是系统保留名称，请重命名后导入。";
inline constexpr std::string_view kItemMissing = "找不到原理图或文件包含不安全的链接，请刷新列表。";
inline constexpr std::string_view kItemNotRegular = "原理图必须是普通文件，不能使用符号链接。";
inline constexpr std::string_view kRunningUnreadable = "无法读取游戏状态";
inline constexpr std::string_view kGameRunning = "请先保存并退出游戏，再导入或删除原理图。";
inline constexpr std::string_view kTooManyListed =
    "原理图超过 4096 个，请先在文件夹中整理后再打开。";
inline constexpr std::string_view kOverDetailLimit =
    "文件超过本机当前 {} MB 详细预览限制，只提供文件管理。";
inline constexpr std::string_view kNoThumbnail = "文件较大，省略缩略图；可按需打开详细查看。";
inline constexpr std::string_view kEmptyFile = "文件为空，无法生成预览。";

// One listed file.
struct Entry {
  std::string name;
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;  // milliseconds since the epoch; 0 before it or unknown
  std::string format;          // "schem", "schematic" or "litematic"
  std::string signature;       // SHA-256 of the file's identity metadata, hex
  bool previewable = false;
  std::optional<std::string> reason;
};
json::value to_json(const Entry& entry);

// The library folder of a game directory; `create` makes it (and missing
// parents) when it is not there. A missing folder is no error.
Result<std::filesystem::path> root(const std::filesystem::path& game_dir, bool create);

// The canonical lower-case schematic extension of a file name, if it has one.
std::optional<std::string> extension(std::string_view name);

// Refuses a name that is not a plain schematic file name.
Result<void> valid_name(std::string_view name);

// The path of one existing regular schematic file of the library.
Result<std::filesystem::path> item_path(const std::filesystem::path& game_dir,
                                        std::string_view name);

// Whether the instance's game runs now, and the refusal to change files while it does.
Result<bool> running(state::AppState& state, std::string_view id);
Result<void> writable(state::AppState& state, std::string_view id);

// The library's schematics sorted for display, at most kMaxListed. Blocks.
Result<std::vector<Entry>> list_files(const std::filesystem::path& game_dir);

// The listing of an instance's library with this machine's preview limits.
boost::asio::awaitable<Result<json::value>> schematic_list(state::AppState& state, std::string id);

}  // namespace worlds::schematics
