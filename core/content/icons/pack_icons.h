#pragma once
// Thumbnails of an instance's resource and shader packs for the content
// pages. Each pack's own icon is decoded once per pack state and kept as a
// small PNG under "cache/pack-icons", named by a digest of the pack's path,
// size and modification time.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace content::icons {

inline constexpr std::string_view kKindWithoutIcons = "此分类不提供资源包图标";
inline constexpr std::string_view kTooManyNames = "每次最多读取 8 个内容图标";
inline constexpr std::string_view kWorkerStopped = "图标任务已停止";

inline constexpr std::size_t kMaxNames = 8;
inline constexpr std::size_t kMaxNameBytes = 240;
inline constexpr std::uintmax_t kMaxCachedBytes = 65'536;
inline constexpr std::uintmax_t kMaxIconBytes = 2'097'152;
inline constexpr std::uintmax_t kMaxPackArchiveBytes = 536'870'912;
inline constexpr std::int64_t kMaxArchiveEntries = 100'000;
inline constexpr std::size_t kCacheMaxFiles = 256;
inline constexpr std::uintmax_t kCacheMaxBytes = 8'388'608;
inline constexpr std::size_t kTrimListLimit = 2'048;

struct PackIcon {
  std::string name;
  std::optional<std::string> image;  // a PNG data URL
};
void to_json(json::value& out, const PackIcon& icon);

// The pack folder of a kind inside the game folder.
Result<std::string_view> folder(std::string_view kind);

// One row per requested name, in order; a pack without a usable icon has a
// null image.
boost::asio::awaitable<Result<std::vector<PackIcon>>> pack_icons(state::AppState& state,
                                                                 std::string id, std::string kind,
                                                                 std::vector<std::string> names);

// The bytes of a pack's icon file, from a pack folder or a pack ZIP.
std::optional<std::string> source_icon(const std::filesystem::path& pack);

// Removes the oldest cache files until at most 256 files and 8 MiB remain.
void trim(const std::filesystem::path& cache_dir);

}  // namespace content::icons
