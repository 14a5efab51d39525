#pragma once
// The export body: runs one world export (ZIP, model or schematic) and
// publishes the result.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/state/app_state.h"
#include "core/worlds/save_files.h"

namespace worlds {

inline constexpr std::string_view kStepCheck = "检查存档与范围";
inline constexpr std::string_view kStepExport = "读取并导出存档";
inline constexpr std::string_view kStepSave = "保存导出文件";

inline constexpr std::string_view kBoxMissing = "请选择导出范围";
inline constexpr std::string_view kSaveFailed = "保存失败，已有文件未覆盖：{}";
inline constexpr std::string_view kModelFolderExists = "无法创建模型导出文件夹，已有文件不会覆盖。";
inline constexpr std::string_view kModelSaveFailed = "模型保存失败：{}";
inline constexpr std::string_view kDone = "导出完成：{}{}";
inline constexpr std::string_view kMissingNote = "（{} 个未生成区块按空气处理）";

struct ExportJob {
  std::string job_id;
  std::string instance_id;
  std::string name;
  std::string format;
  std::string dimension;
  std::optional<Bounds> bounds;
  std::filesystem::path save_folder;
  std::filesystem::path destination;
  base::CancelFlag cancel;
};

// Runs one export and answers its completion sentence.
Result<std::string> export_body(const jobs::Reporter& report, const ExportJob& job);

}  // namespace worlds
