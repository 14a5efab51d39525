#pragma once
// The launcher's update feed: one small JSON document naming the latest
// version, its package and signature. Fetched over the standard connection
// and, when that fails in a way another route might avoid, over every
// alternate route at once; validated against the running version and shaped
// into the status the pages show and the download uses.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace services::update {

inline constexpr std::size_t kMaxFeedBytes = 131'072;
inline constexpr std::size_t kMaxUrlBytes = 4'096;
inline constexpr std::size_t kMaxSignatureBytes = 8'192;
inline constexpr std::size_t kMaxHistoryEntries = 64;
inline constexpr std::size_t kMaxChangesPerEntry = 20;
inline constexpr std::size_t kMaxNotes = 200;
inline constexpr std::size_t kMaxNoteChars = 500;

inline constexpr std::string_view kCheckAction = "检查软件更新";
inline constexpr std::string_view kTimedOut = "连接或响应超时";
inline constexpr std::string_view kNotConnected = "连接未建立";
inline constexpr std::string_view kReceiveBroken = "接收数据时连接中断";
inline constexpr std::string_view kRequestUnfinished = "网络请求未完成";
inline constexpr std::string_view kInsecureRedirect = "更新服务跳转到了不安全的地址。";
inline constexpr std::string_view kFeedBroken = "更新信息接收中断";
inline constexpr std::string_view kFeedTooLarge = "更新服务返回的数据过大。";
inline constexpr std::string_view kFeedInvalid = "更新服务返回了无效信息";
inline constexpr std::string_view kCurrentVersionUnreadable = "无法读取当前软件版本";
inline constexpr std::string_view kLatestVersionInvalid =
    "更新服务的最新版本格式不正确，请联系发行方。";
inline constexpr std::string_view kDownloadUrlUnset = "更新服务尚未配置有效的下载地址。";
inline constexpr std::string_view kDownloadUrlInvalid =
    "更新下载地址必须是有效的 HTTPS 更新包地址。";
inline constexpr std::string_view kSignatureMissing =
    "更新包签名缺失或无效，请联系发行方补齐 .sig 文件。";
inline constexpr std::string_view kCompatibleLabel = "兼容连接";

struct ReleaseNotes {
  std::string version;
  std::vector<std::string> changes;
  bool operator==(const ReleaseNotes&) const = default;
};

// The document the update service returns.
struct Feed {
  std::string latest_version;
  bool force_update = false;
  std::string download_url;
  bool silent_update = false;
  std::vector<std::string> release_notes;
  std::vector<ReleaseNotes> release_history;
  std::string signature;
};

struct UpdateStatus {
  std::string current_version;
  std::string latest_version;
  std::string download_url;
  std::vector<std::string> release_notes;
  std::vector<ReleaseNotes> release_history;
  std::string signature;  // for the download; never sent to the pages
  std::uint64_t checked_at = 0;
  bool available = false;
  bool force_update = false;
  bool silent_update = false;
};

struct FetchError {
  std::string message;
  bool try_alternates = false;
};

// The feed from its JSON text: one object, white space around it allowed, no
// member twice; other members are ignored.
Result<Feed> parse_feed(std::string_view text);

// The reply object, keys in their fixed order; the signature is not written.
json::value status_json(const UpdateStatus& status);
json::value to_json(const UpdateStatus& status);

// Validates `feed` against the running version `current` and shapes it.
Result<UpdateStatus> status(const Feed& feed, std::string_view current);

// The feed URL with the query of a check from `current`.
std::string feed_request_url(std::string_view feed_url, std::string_view current);

// One attempt through `client`.
boost::asio::awaitable<std::expected<UpdateStatus, FetchError>> fetch_once(net::Client client,
                                                                           std::string feed_url,
                                                                           std::string current);

// The standard connection first; on a failure another route might avoid,
// every alternate at once, the first success winning.
boost::asio::awaitable<Result<UpdateStatus>> fetch_resilient(
    net::Client compatible, std::vector<std::pair<std::string, net::Client>> alternates,
    std::string feed_url, std::string current);

}  // namespace services::update
