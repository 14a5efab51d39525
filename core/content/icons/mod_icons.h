#pragma once
// Catalogue project icons for the pages: each address on the catalogue's
// content-delivery host is downloaded once, sniffed for an accepted image
// kind, kept in a small file cache under "cache/mod-icons" and handed out
// as a data URL, so the pages never load outside addresses themselves.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace state {
class AppState;
}

namespace content::icons {

inline constexpr std::string_view kTooManySources = "一次最多读取 16 个模组图标";
inline constexpr std::string_view kRefreshFailed = "无法读取模组图标";
inline constexpr std::string_view kCacheReadFailed = "读取图标缓存失败";

inline constexpr std::size_t kMaxSources = 16;
inline constexpr std::size_t kParallelFetches = 4;
inline constexpr std::size_t kMaxAddressBytes = 2048;
inline constexpr std::size_t kMaxImageBytes = 262'144;
inline constexpr std::uintmax_t kMaxCacheFileBytes = 524'288;
inline constexpr std::uint64_t kFreshSeconds = 1'209'600;
inline constexpr std::uintmax_t kCacheBudgetBytes = 50'331'648;

struct Cached {
  std::string url;
  std::string mime;
  std::uint64_t checked_at = 0;
  std::string data;  // base64
};

struct Icon {
  std::string url;
  std::string image;  // a data URL
};
void to_json(json::value& out, const Icon& icon);

// https on the content-delivery host, port 443, no user, password or fragment.
bool allowed(std::string_view url);
// The accepted image kind of `bytes`, if any.
std::optional<std::string_view> mime(std::string_view bytes);

std::filesystem::path path(const std::filesystem::path& data_dir, std::string_view url);
// A valid cache file of `url`, whatever its age.
std::optional<Cached> read(const std::filesystem::path& data_dir, std::string_view url);
Icon image(const Cached& cached);

// The allowed addresses of `sources`, in order and without repeats.
Result<std::vector<std::string>> urls(const std::vector<json::value>& sources);

// Deletes the oldest cache files until at most 48 MiB remain.
void prune(const std::filesystem::path& cache_dir);

// One address: the fresh cached icon, else a download, else the stale one.
boost::asio::awaitable<std::optional<Icon>> fetch(net::Client client,
                                                  std::filesystem::path data_dir, std::string url);

boost::asio::awaitable<Result<std::vector<Icon>>> mod_icons_cached(
    state::AppState& state, std::vector<json::value> sources);
boost::asio::awaitable<Result<std::vector<Icon>>> mod_icons_refresh(
    state::AppState& state, std::vector<json::value> sources);

}  // namespace content::icons
