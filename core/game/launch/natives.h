#pragma once
// Native libraries of a version, unpacked from their archives into the
// instance's natives folder before each start.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace game::launch {

inline constexpr std::string_view kNativesUnsafePath = "原生库压缩包含不安全路径";
inline constexpr std::string_view kNativesUnsafe = "原生库压缩包不安全。";
inline constexpr std::uint64_t kNativeEntryLimit = 104'857'600;
// All archives of one extraction together; real versions need a few MiB.
inline constexpr std::uint64_t kNativesTotalLimit = 512ull * 1024 * 1024;

// Unpacks every archive in list order into `folder` (created with its
// parents). Entries under META-INF and directories are skipped; an entry is
// held to its declared size, links in the archive are refused, and a link
// already inside the folder is replaced, never followed. Files of earlier
// runs that no archive holds stay. Blocking.
Result<void> extract_natives(const std::vector<std::filesystem::path>& archives,
                             const std::filesystem::path& folder);

}  // namespace game::launch
