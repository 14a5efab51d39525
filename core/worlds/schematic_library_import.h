#pragma once
// Bringing chosen files into an instance's schematic library and deleting
// one. Nothing is ever overwritten: every file is first checked, then copied
// to a temporary file inside the library and published under its name as a
// new hard link, or by an exclusive copy where the file system has no links.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace worlds::schematics {

inline constexpr std::size_t kMaxImportFiles = 32;
inline constexpr std::uint64_t kMaxImportTotal = 268'435'456;
inline constexpr std::string_view kTemporaryPrefix = ".kestrove-import-";

inline constexpr std::string_view kImportCount = "每次可导入 1–32 个原理图。";
inline constexpr std::string_view kNeedFullPath = "请选择完整的原理图文件路径。";
inline constexpr std::string_view kNameUnreadable = "文件名无法识别";
inline constexpr std::string_view kSourceUnreadable = "无法读取 {}：{}";
inline constexpr std::string_view kSourceNotRegular =
    "只能导入普通文件，不能导入文件夹或符号链接。";
inline constexpr std::string_view kSourceSize = "{} 为空或超过 64 MB，未导入。";
inline constexpr std::string_view kImportTotal = "一次导入的总大小不能超过 256 MB。";
inline constexpr std::string_view kNameTaken = "已存在同名文件 {}，请重命名后再导入。";
inline constexpr std::string_view kSourceKindChanged = "源文件类型已经改变，请重新选择。";
inline constexpr std::string_view kSourceChanged = "源文件在导入时发生变化，请重试。";
inline constexpr std::string_view kNotSaved = "无法保存原理图（同名文件不会被覆盖）：";
inline constexpr std::string_view kTemporaryUnreadable = "无法读取导入临时文件：";
inline constexpr std::string_view kCopyFailed = "原理图复制失败：";
inline constexpr std::string_view kTemporaryChanged = "导入临时文件长度发生变化，请重试。";
inline constexpr std::string_view kFlushFailed = "原理图保存失败：";
inline constexpr std::string_view kTargetLeft =
    "{} 未完成的目标文件无法清理，请在原理图文件夹中删除它：{}";
inline constexpr std::string_view kNotDeleted = "无法删除原理图：";

#ifdef KESTROVE_TESTING
// Test builds: when this variable names a FIFO, every import opens it for
// reading between its check and its copy and goes on once the writer closes
// it, so a test can change a source in between.
inline constexpr const char* kImportPauseVariable = "KESTROVE_TEST_SCHEMATIC_IMPORT_PAUSE";
#endif

struct Imported {
  std::size_t imported = 0;
  std::vector<std::string> names;
  std::vector<std::string> errors;  // "<name>：<sentence>" per failed file
};
json::value to_json(const Imported& imported);

// Copies `source` to the new file `target` (never replacing one), which must
// end up `expected` bytes long and on disk; a half-written target is removed.
Result<void> copy_new(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::uint64_t expected);

// The import itself, without the file-task lock or the running check. Blocks.
Result<Imported> import_files(const std::filesystem::path& game_dir,
                              const std::vector<std::string>& paths);

// Each waits for the file-task lock and is refused while the instance's game runs.
boost::asio::awaitable<Result<Imported>> schematic_import(state::AppState& state, std::string id,
                                                          std::vector<std::string> paths);
boost::asio::awaitable<Result<void>> schematic_delete(state::AppState& state, std::string id,
                                                      std::string name);

}  // namespace worlds::schematics
