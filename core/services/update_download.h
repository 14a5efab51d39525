#pragma once
// The download of an update package: one GET of the release's URL over each
// connection method in turn until one delivers a complete body of at most
// 128 MiB, progress shown to the pages, the cancel signal watched at every
// step, and the package's minisign signature checked before the caller may
// keep or install anything.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace state {
class App;
}

namespace services {

inline constexpr std::string_view kDownloadAction = "下载更新包";
inline constexpr std::string_view kDownloadFailed = "更新包下载失败，请检查网络后重试。";
inline constexpr std::string_view kAnnouncedTooLarge = "更新包超过 128 MB，请联系发行方检查文件。";
inline constexpr std::string_view kDownloadBroken = "更新下载中断，请重试。";
inline constexpr std::string_view kBodyTooLarge = "更新包过大，已停止下载。";
inline constexpr std::string_view kPackageIncomplete = "更新包不完整，请重新下载。";
inline constexpr std::string_view kVerifyInterrupted = "更新校验任务中断";

// The release as the updater handles it: what to fetch, the signature it
// must carry under the trusted key, and the folder the package replaces.
struct UpdateObject {
  std::string version;
  std::string url;
  std::string signature;
  std::string public_key;
  std::filesystem::path bundle;
};

// What the updater can fail with; `update_error` words each for the player.
struct UpdaterError {
  enum class Kind { signature, package, lacks_programs, left_at, permission_denied, other };
  Kind kind = Kind::other;
  std::string text;  // the path for `left_at`, the updater's own text for `other`
};
std::string update_error(const UpdaterError& error);

// The package's signature under the trusted key, bound to the release's version.
std::expected<void, UpdaterError> verify(const UpdateObject& update, std::string_view bytes);

// Shows a step: a silent update's step also moves the runtime status.
void progress(const state::App& app, bool silent, std::string_view phase, std::uint64_t received,
              std::optional<std::uint64_t> total);

using Methods = std::vector<std::pair<std::string, net::Client>>;

// The body of the release's URL through the first method that delivers it
// whole; the failed ones are counted in the message.
boost::asio::awaitable<Result<std::string>> download_payload(
    const UpdateObject& update, const state::App& app, std::shared_ptr<std::atomic<bool>> cancel,
    bool silent, Methods methods);

struct Verified {
  UpdateObject update;
  std::string bytes;
};

// The package, downloaded over the compatible connection and then the
// alternates, and verified.
boost::asio::awaitable<Result<Verified>> download_verified(
    UpdateObject update, const state::App& app, std::shared_ptr<std::atomic<bool>> cancel,
    bool silent);

}  // namespace services
