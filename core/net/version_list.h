#pragma once
// The list of game versions the pages offer: the official manifest reduced
// to the launcher's own list, kept in catalog/versions.json (the one format
// of that file, which the desktop host reads and writes too).

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace net {

inline constexpr std::string_view kInvalidCatalog = "版本目录无效";
inline constexpr std::size_t kMaxManifestEntries = 3000;
inline constexpr std::uintmax_t kMaxVersionCacheBytes = 2'097'152;

// The official version manifest (version 2 form).
std::string manifest_url();

std::filesystem::path version_cache_file(const std::filesystem::path& data_dir);

// The launcher's list from a manifest, stamped with `fetched` (Unix seconds).
Result<json::value> version_list_from(const json::value& manifest, std::int64_t fetched);

// The built-in versions, newest first, the first the latest release; the
// desktop host seeds its own list from them too.
std::span<const std::string_view> seed_version_ids();

// The small built-in list answered when no usable cache exists.
json::value seed_version_list();

// Fetches the manifest through `client`, writes the cache and answers the list.
boost::asio::awaitable<Result<json::value>> fetch_version_list(net::Client client,
                                                               std::filesystem::path data_dir);

// The cache file's parsed content, or the seed list. Never fails.
json::value cached_version_list(const std::filesystem::path& data_dir);

}  // namespace net
