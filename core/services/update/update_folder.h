#pragma once
// The folder "software-updates" of the data directory, where a prepared
// package, its record and the last update failure are kept, and the bounded
// reading of its files.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace services::update {

inline constexpr std::string_view kFolderName = "software-updates";
inline constexpr std::size_t kMaxRecordBytes = 131'072;

inline constexpr std::string_view kFolderNotDirectory = "更新缓存目录不可用，请检查应用数据目录。";
inline constexpr std::string_view kFolderUnreadable = "无法读取更新缓存目录";
inline constexpr std::string_view kFolderNotCreated = "无法创建更新缓存目录";
inline constexpr std::string_view kRemoveFailed = "无法清理本机更新缓存，请检查应用数据目录权限。";
inline constexpr std::string_view kCacheUnreadable =
    "无法读取本机更新缓存，请检查应用数据目录权限。";
inline constexpr std::string_view kCacheFormatOrSize =
    "本机更新缓存格式或大小不正确，请重新检查更新。";
inline constexpr std::string_view kCacheNotOpened = "无法打开本机更新缓存";
inline constexpr std::string_view kCacheReadBroken = "本机更新缓存读取中断";
inline constexpr std::string_view kCacheTooLarge = "本机更新缓存过大，请重新检查更新。";

std::filesystem::path folder_path(const std::filesystem::path& data_dir);
std::filesystem::path manifest_path(const std::filesystem::path& data_dir);  // ready.json
std::filesystem::path payload_path(const std::filesystem::path& data_dir);   // package.bin
std::filesystem::path failure_path(const std::filesystem::path& data_dir);   // last-error.json

// Whether the folder exists as a real directory; with `create` it is made
// (not its parents) when missing. A link or other file in its place is refused.
Result<bool> cache_access(const std::filesystem::path& data_dir, bool create);

// Removes a file; one that does not exist is no failure.
Result<void> remove_file_if_present(const std::filesystem::path& path);

// A regular file's bytes when it holds at most `cap`; nothing when it does
// not exist. A link in its place is refused.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path, std::size_t cap);

}  // namespace services::update
