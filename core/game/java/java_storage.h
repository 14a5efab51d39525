#pragma once
// Where managed Java runtimes are stored, proving a store writable before
// anything is downloaded, and swapping an unpacked runtime into place so a
// working runtime is never lost half-way.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/game/java/java_errors.h"

namespace game::java {

inline constexpr std::string_view kBundleId = "app.vantlock.launcher";

inline constexpr std::string_view kDownloadNotRegular = "Java 下载缓存不是普通文件，未覆盖。";
inline constexpr std::string_view kRuntimeNotFolderPrepare = "Java 目标不是目录，未覆盖。";
inline constexpr std::string_view kNoStorageRoot =
    "无法准备 Java 运行时目录，尚未开始下载。请检查文件夹权限和磁盘空间。";
inline constexpr std::string_view kStagingInvalid = "Java 临时目录无效";
inline constexpr std::string_view kNotManagedRuntime = "只能替换启动器内的托管 Java。";
inline constexpr std::string_view kRuntimeNotFolderReplace = "Java 目标不是目录，未替换。";
inline constexpr std::string_view kOldRuntimeBusy = "原 Java 正被占用，未替换：";
inline constexpr std::string_view kReplaceIncomplete = "Java 替换未完成，原运行时保持不变：";
inline constexpr std::string_view kReplaceFailed =
    "Java 替换失败，原运行时位于 {}；恢复失败：{}；替换错误：{}";
inline constexpr std::string_view kBackupLeft =
    "Java 已安装，但临时旧运行时 {} 未完全清理。请关闭占用文件的程序后移除此目录：{}";

inline constexpr std::uint64_t kSupportedMajors[] = {8, 16, 17, 21, 25};
inline constexpr std::string_view kKnownArchs[] = {"x64", "aarch64"};

// "java-{major}-{arch}".
std::string runtime_id(std::uint64_t major, std::string_view arch);

// The data directory first, then the per-user application folder of the
// bundle when that is a different place.
std::vector<std::filesystem::path> storage_roots(const std::filesystem::path& data_dir);

// Creates the folder and proves a file can be created, written and renamed in it.
IoResult<void> probe_writable(const std::filesystem::path& folder);

// Makes the store and download folders of `root` ready for `runtime_id`.
IoResult<void> prepare_storage(const std::filesystem::path& root, std::string_view runtime_id);

// The first root that can be prepared: its position and path.
Result<std::pair<std::size_t, std::filesystem::path>> select_storage(
    const std::vector<std::filesystem::path>& roots, std::string_view runtime_id);

// Moves "runtimes/<staging_name>" to "runtimes/java-<major>-<arch>", keeping
// the old runtime until the new one is in place and restoring it on failure.
IoResult<void> replace_managed_runtime(const std::filesystem::path& root,
                                       std::string_view staging_name, std::uint64_t major,
                                       std::string_view arch);

// ".java-" followed by a lower-case hyphenated UUID.
bool valid_staging_name(std::string_view name);

}  // namespace game::java
