#pragma once
// World import: `inspect` lists the worlds a folder or ZIP holds;
// `import_job` copies one of them into an instance.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/state/app_state.h"

namespace worlds::world_import {

inline constexpr std::string_view kEntryUnreadableInspect =
    "ZIP 不完整或已加密，请先解压后再导入。";
inline constexpr std::string_view kEntryUnreadableImport = "ZIP 不完整或已加密";
inline constexpr std::string_view kDeclaredSizeInvalid = "ZIP 解压大小无效";
inline constexpr std::string_view kDeclaredTooLarge = "ZIP 解压后超过 64 GB，已停止导入。";
inline constexpr std::string_view kTooManyWorlds =
    "ZIP 中的世界数量过多，请单独压缩需要导入的世界。";
inline constexpr std::string_view kNoWorldInZip = "ZIP 中没有找到 Java 版世界存档的 level.dat。";
inline constexpr std::string_view kFolderWithoutLevel =
    "请选择直接包含 level.dat 的世界存档文件夹。";
inline constexpr std::string_view kInstanceRunning = "请先保存并退出这个实例的游戏，再导入存档。";
inline constexpr std::string_view kWorldGone = "所选世界已不在导入文件中，请重新选择。";
inline constexpr std::string_view kDuplicateEntry =
    "ZIP 中存在重复文件或目标无法写入，未覆盖已有文件。";
inline constexpr std::string_view kDamagedData = "ZIP 解压或校验失败，请重新选择完整文件。";
inline constexpr std::string_view kExtractedTooLarge = "实际解压数据超过 64 GB，已停止导入。";
inline constexpr std::string_view kFolderSizeInvalid = "存档大小无效";
inline constexpr std::string_view kFolderTooLarge = "导入存档超过 64 GB，已停止复制。";
inline constexpr std::string_view kTargetExists = "导入目录已存在，请重试以创建独立目录。";
inline constexpr std::string_view kPublishFailed = "保存导入存档失败：{}";
inline constexpr std::string_view kImported = "存档已导入：{}";

inline constexpr std::string_view kStepCheck = "检查导入存档";
inline constexpr std::string_view kStepCopy = "复制并校验存档";
inline constexpr std::string_view kStepPublish = "加入实例存档列表";

struct SourceWorld {
  std::string prefix;  // ends in "/" or is empty
  std::string name;
};

struct Source {
  std::string kind;  // "folder" or "zip"
  std::vector<SourceWorld> candidates;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

void to_json(json::value& out, const Source& source);

Result<Source> inspect(const std::filesystem::path& source);

// The blocking body of one import: copies the chosen world into a staging
// folder of the game folder, checks its level.dat, and publishes it under
// saves/imported-<seconds>-<id8>. Answers the success sentence.
Result<std::string> import_job(const jobs::Reporter& report, std::string_view instance_id,
                               const std::filesystem::path& game_folder,
                               const std::filesystem::path& source, std::string_view prefix,
                               const base::CancelFlag& cancel);

}  // namespace worlds::world_import
