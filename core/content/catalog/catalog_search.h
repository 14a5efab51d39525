#pragma once
// Browsing the catalogue for mods, resource packs or shader packs, for one
// instance or none. Filters are checked against fixed lists before anything
// is sent; with an instance, every hit is checked for a version that really
// fits it (at most four checks at once) and the hits come back in the
// catalogue's order.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace content::catalog {

inline constexpr std::string_view kBadFilter = "搜索条件无效，请重新选择筛选器。";
inline constexpr std::string_view kBadCategory = "模组分类无效。";
inline constexpr std::string_view kHitWithoutId = "Modrinth 项目缺少ID";
inline constexpr std::string_view kNotice =
    "优先使用 Modrinth；CurseForge 暂未启用（缺少发行方 API 密钥）。";
inline constexpr std::string_view kNoShaderLoaderNotice =
    "未检测到已启用的 Iris 或 OptiFine。请先安装适合这个实例的光影加载组件。";
inline constexpr std::string_view kNoModLoaderNotice =
    "这个实例暂不支持模组。请选择 Fabric、Quilt、Forge 或 NeoForge 实例。";
inline constexpr std::size_t kMaxConcurrentChecks = 4;

struct Filter {
  std::string kind = "mods";
  std::optional<std::string> instance_id;
  std::string query;
  std::string category;
  std::string sort;
  std::uint32_t offset = 0;
};

// The filter of a JSON object (no other members, every type exact) or of an
// array of its six values in member order. A refusal says why: the unknown
// member with the six accepted, the missing one, the mismatched type.
Result<Filter> filter_from(const json::value& value);

boost::asio::awaitable<Result<json::value>> search(state::AppState& state, Filter filter);

// The command: the online check, then the search.
boost::asio::awaitable<Result<json::value>> mod_catalog_search(state::AppState& state,
                                                               Filter filter);

}  // namespace content::catalog
