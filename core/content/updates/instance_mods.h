#pragma once
// The mod page of an instance: its mod JARs with what the background
// checker learned about them, and the icons the JARs carry themselves.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/content/updates/update_cache.h"

namespace state {
class AppState;
}

namespace content::updates {

inline constexpr std::string_view kTooManyIcons = "一次最多读取 24 个图标。";
inline constexpr std::size_t kMaxIconFiles = 24;
inline constexpr std::uint64_t kMaxModFileBytes = 536'870'912;
inline constexpr std::uint64_t kMaxIconMetadataBytes = 65'536;
inline constexpr std::uint64_t kMaxJarIconBytes = 131'072;

struct Icon {
  std::string file;
  std::string image;  // a PNG data URL
};
void to_json(json::value& out, const Icon& icon);

// The inventory with the update cache's identity, update and icon address
// for every file still in the state the checker saw.
std::vector<LocalMod> with_updates(std::vector<LocalMod> mods, const Cache& cache);

boost::asio::awaitable<Result<json::value>> instance_mods(state::AppState& state, std::string id);
boost::asio::awaitable<Result<std::vector<Icon>>> instance_mod_icons(
    state::AppState& state, std::string id, std::vector<std::string> files);

}  // namespace content::updates
