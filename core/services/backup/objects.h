#pragma once
// The encrypted object of one save file: a ZIP archive with the single entry
// "payload", Deflate at level 9 under WinZip AES-256 (AE-2) with the file's
// own password, kept in the device's object cache under its content digest.

#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/services/backup/manifest.h"

namespace services::backup {

struct Identity;

inline constexpr std::string_view kHashCancelled = "已取消备份";
inline constexpr std::string_view kPackCancelled = "已取消压缩";
inline constexpr std::string_view kChangedWhilePacking = "压缩期间存档发生变化，请退出游戏后重试";
inline constexpr std::string_view kChangedDuringBackup = "备份期间存档发生变化，请退出游戏后重试";
inline constexpr std::string_view kObjectDigestMismatch = "加密存档校验失败";
inline constexpr std::string_view kObjectNotSingle = "单文件存档包结构错误";
inline constexpr std::string_view kObjectNotForDevice = "此设备无法解密存档文件";
inline constexpr std::string_view kObjectShapeInvalid = "存档文件大小或结构无效";
inline constexpr std::string_view kRestoreCancelled = "已取消恢复";
inline constexpr std::string_view kEntryUnreadable = "存档密码或完整性验证失败";
inline constexpr std::string_view kRestoreTooLarge = "解压大小超限";
inline constexpr std::string_view kRestoredMismatch = "解压后存档校验失败";

// The SHA-256 of a file's content, 64 lower-case hexadecimal digits, read in
// 64 KiB pieces with the cancel flag asked before each.
Result<std::string> hash_file(const std::filesystem::path& path, const std::atomic<bool>& cancel);

// The record of one save file, its object made in `cache` or reused from
// there. A cached object is reused only when its digest matches the one kept
// beside it when it was made ("{content digest}.zip.sha256").
Result<FileRecord> compress_file(const Identity& identity, const std::atomic<bool>& cancel,
                                 std::string_view relative, const std::filesystem::path& absolute,
                                 const std::filesystem::path& cache);

// A save file to pack: its path relative to the world and its absolute path.
struct PackedFile {
  std::string relative;
  std::filesystem::path absolute;
};

// The records of `files`, in their order, as `compress_file` makes each:
// the objects are compressed on every core at once, `starting` is told
// each file's index (in order) before the file is packed, and the first
// failure in list order is the answer. An object is renamed into the cache
// only once it is on the disk; the objects of many files share one flush.
Result<std::vector<FileRecord>> compress_files(const Identity& identity,
                                               const std::atomic<bool>& cancel,
                                               std::span<const PackedFile> files,
                                               const std::filesystem::path& cache,
                                               const std::function<void(std::size_t)>& starting);

// Whether `restore_file` flushes its target itself, or leaves that to its
// caller, which flushes the whole restored world at once before it is put
// in place.
enum class RestoreFlush { now, by_caller };

// Checks a downloaded object against its record and decrypts it into
// `target`, which must not exist yet.
Result<void> restore_file(const std::filesystem::path& object, const Identity& identity,
                          const std::atomic<bool>& cancel, const FileRecord& record,
                          const std::filesystem::path& target,
                          RestoreFlush flush = RestoreFlush::now);

}  // namespace services::backup
