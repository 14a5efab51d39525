#pragma once
// The host's network side: the connectivity flag of "snapshot" and the
// game's version manifest, each request tried through the system's proxy
// settings first and then directly.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"
#include "host/link/signal.h"

namespace engine {

class Store;

inline constexpr std::string_view kUserAgent = "Kestrove-Quon/0.6.19-preview";
inline constexpr std::string_view kConnectFailed = "连接失败";
inline constexpr std::string_view kTransferBroken = "传输中断";
inline constexpr std::string_view kMetadataTooLarge = "资源元数据超过大小限制";
inline constexpr std::string_view kMetadataInvalid = "服务返回的资源信息无效";
inline constexpr std::string_view kBothRoutesFailed = "无法连接资源服务，已尝试系统连接和直连：";
inline constexpr std::string_view kRedirectRefused = "下载重定向不符合要求";
inline constexpr std::string_view kVersionListEmpty = "资源服务返回的版本列表为空或过大";

inline constexpr std::size_t kMaxManifestBytes = 4'194'304;
inline constexpr std::size_t kMaxLegacyListBytes = 2'097'152;

struct GameVersion {
  std::string id;
  std::string type;
  std::string url;
  std::string releaseTime;
};

struct Manifest {
  json::value latest;  // as the manifest had it
  std::vector<GameVersion> versions;
};

// {"latest", "versions"} in that order, entries as id, type, url, releaseTime.
json::value manifest_value(const Manifest& manifest);
// The manifest's members of interest; a shape that does not fit fails.
Result<Manifest> manifest_from(const json::value& value);
// The six versions answered while no usable cache exists.
Manifest seed_manifest();
// The list the preserved pages read (and catalog/versions.json holds).
json::value legacy_versions(const json::value& latest, const std::vector<GameVersion>& versions,
                            std::int64_t fetched);

class Network {
 public:
  static Result<std::unique_ptr<Network>> create();

  // Runs the connectivity check (at most 5 s) and stores its result.
  boost::asio::awaitable<bool> check(host::link::Deadline deadline);
  // One JSON document of at most `limit` bytes, through each route in turn.
  boost::asio::awaitable<Result<json::value>> fetch_json(host::link::Deadline deadline,
                                                         std::string url, std::size_t limit);
  // The manifest from the mirror, else the official service; the host's
  // cache is rewritten after a success.
  boost::asio::awaitable<Result<Manifest>> versions(host::link::Deadline deadline, Store& store);
  // The host's cache, or the seed. Never fails.
  Manifest cached_versions(Store& store) const;
  // catalog/versions.json as it stands when usable, else the cache's list.
  json::value cached_legacy_versions(Store& store) const;

  std::atomic<bool> online{false};
  std::atomic<bool> checked{false};

 private:
  Network(net::Client proxied, net::Client direct)
      : clients_{std::move(proxied), std::move(direct)} {}
  net::Client clients_[2];
};

}  // namespace engine
