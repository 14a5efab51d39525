#pragma once
// Unpacking a downloaded Java runtime archive (gzip-compressed tar) into a
// staging folder, under strict rules: only files and folders, nothing outside
// the folder, a total size budget, and no group- or world-writable modes.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/game/java/java_errors.h"
#include "core/state/app_state.h"

namespace game::java {

inline constexpr std::string_view kInstallCancelled = "已取消 Java 安装";
inline constexpr std::string_view kUnpackOverflow = "Java 解压大小溢出";
inline constexpr std::string_view kUnpackTooLarge = "Java 解压大小超限";
inline constexpr std::string_view kArchivePathUnsafe = "Java 压缩包路径不安全";

inline constexpr std::uint64_t kUnpackBudget = 2ull * 1024 * 1024 * 1024;

// The unpack itself, on the calling thread.
IoResult<void> unpack_runtime_archive(const std::filesystem::path& archive,
                                      const std::filesystem::path& staging,
                                      const base::CancelFlag& cancel,
                                      std::uint64_t budget = kUnpackBudget);

// The same on the pool for blocking work.
boost::asio::awaitable<IoResult<void>> install_archive(std::filesystem::path archive,
                                                       std::filesystem::path staging,
                                                       base::CancelFlag cancel);

}  // namespace game::java
