#pragma once
// An instance as the catalogue sees it (base game version, loader names),
// the one version of a project that fits it, and a short-lived process-wide
// memory of that choice.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace content::catalog {

inline constexpr std::string_view kUnknownDownloadKind = "未知的下载类型";
inline constexpr std::string_view kCacheLockBroken = "目录缓存锁定失败";
inline constexpr std::uint64_t kCompatibilityFreshSeconds = 300;
inline constexpr std::size_t kCompatibilitySoftLimit = 512;

struct Environment {
  state::Instance instance;
  std::string game_version;
  std::vector<std::string> loaders;
};

// The catalogue's loader names for an instance's loader field.
std::vector<std::string> loader_names(std::string_view loader);

Result<Environment> environment(state::AppState& state, std::string_view instance_id);

// The environment with loader names for `kind`: the instance's for mods,
// "minecraft" for resource packs, its enabled shader loaders for shaders.
Result<Environment> content_environment(state::AppState& state, std::string_view instance_id,
                                        std::string_view kind);

// A fitting version, or none when the catalogue has no compatible one.
using Compatibility = std::optional<json::value>;

boost::asio::awaitable<Result<Compatibility>> compatible_version(state::AppState& state,
                                                                 std::string project_id,
                                                                 std::string game_version,
                                                                 std::vector<std::string> loaders,
                                                                 std::string kind);

#ifdef KESTROVE_TESTING
void clear_compatibility_cache();
#endif

}  // namespace content::catalog

namespace content::catalog::modrinth {

inline constexpr std::string_view kVersionListInvalid = "版本列表无效";
inline constexpr std::string_view kNoFittingVersion =
    "没有适用于 Minecraft {} 的版本，请换查询词或检查加载器。";

// The version of the project for this game version and these loaders that
// has one clear file to install.
boost::asio::awaitable<Result<json::value>> resolve_version(state::AppState& state,
                                                            std::string project_id,
                                                            std::string game_version,
                                                            std::vector<std::string> loaders,
                                                            std::string kind);

}  // namespace content::catalog::modrinth
