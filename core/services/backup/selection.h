#pragma once
// Which worlds can be backed up and which of a world's files a snapshot
// holds: save data by a fixed list of kinds, never a link, within limits of
// depth, count and size.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace services::backup {

inline constexpr std::string_view kWorldNameInvalid = "存档名无效";
inline constexpr std::string_view kNoLevelDat = "这不是有效 Minecraft 存档（缺少 level.dat）";
inline constexpr std::string_view kLevelDatNotRegular = "存档元数据不是普通文件";
inline constexpr std::string_view kLevelDatNotGzip = "level.dat 不是有效 GZIP NBT";
inline constexpr std::string_view kLevelDatNoCompound = "level.dat 缺少 NBT compound 根标签";
inline constexpr std::string_view kTooDeep = "存档目录嵌套过深";
inline constexpr std::string_view kPathOutside = "存档路径越界";
inline constexpr std::string_view kNameEncoding = "存档文件名编码无效";
inline constexpr std::string_view kTooManyFiles = "存档文件数量超过 20000";
inline constexpr std::string_view kHardLink = "存档中包含硬链接，请先复制为普通文件";
inline constexpr std::string_view kFileTooLargePrefix = "单个存档文件超过 500 MiB：";

inline constexpr int kMaxDepth = 20;
inline constexpr std::size_t kMaxFiles = 20'000;
inline constexpr std::uint64_t kMaxFileBytes = 524'288'000;
inline constexpr std::size_t kMaxWorldsPerInstance = 500;

// Whether a path relative to the world folder is save data.
bool allowed(std::string_view relative);

// The world folder of an instance, once its level.dat is seen to be a
// regular gzip file whose NBT root is a compound.
Result<std::filesystem::path> world_path(state::AppState& state, std::string_view instance_id,
                                         std::string_view world);

struct CheckedFile {
  std::string relative;  // "/" between parts
  std::filesystem::path absolute;
};

struct CheckedFiles {
  std::vector<CheckedFile> files;  // by relative path, in byte order
  std::uint64_t skipped = 0;       // symbolic links and files not allowed
};

// The world's save files; the first fault of the walk is the answer.
Result<CheckedFiles> checked_files(const std::filesystem::path& world);

// Every world of every instance that world_path accepts:
// [{"instance", "instance_id", "world"}].
Result<json::value> backup_worlds(state::AppState& state);

}  // namespace services::backup
