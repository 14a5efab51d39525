#pragma once
// The Terracotta component: one pinned release per system, fetched once
// into a private folder under the data directory, checked against fixed
// sizes and SHA-256 digests, and reused while it stays valid. Also the guard
// against a Terracotta the player started by hand, and the one permit that
// keeps a second Terracotta from being started by this core.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/cancel_flag.h"
#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"

namespace state {
class AppState;
}
namespace multiplayer {
class LanMonitor;
}

namespace multiplayer::terracotta {

inline constexpr std::string_view kVersion = "0.4.2";
inline constexpr std::string_view kEasyTierVersion = "v2.5.0-terracotta.2";
inline constexpr std::chrono::seconds kDownloadLimit{180};
inline constexpr std::chrono::milliseconds kDownloadPoll{150};

inline constexpr std::string_view kNotAFolder =
    "增强直连组件目录不是普通目录，请检查应用数据目录。";
inline constexpr std::string_view kNoHome = "无法找到用户目录。";
inline constexpr std::string_view kLockIsLink = "陶瓦全局锁是符号链接，未启动增强直连。";
inline constexpr std::string_view kLockUnknown = "无法确认现有陶瓦进程状态，请关闭独立陶瓦后重试。";
inline constexpr std::string_view kExternalRunning =
    "检测到独立陶瓦进程。请先在陶瓦中结束房间并退出程序；Kestrove 不会接管或关闭它。";
inline constexpr std::string_view kCancelled = "已取消增强直连。";
inline constexpr std::string_view kBusy = "已有增强直连会话正在运行或准备，请先断开。";
inline constexpr std::string_view kUnsupported = "当前系统没有可用的增强直连组件。";
inline constexpr std::string_view kDownloadFailed = "无法下载官方增强直连组件，请检查网络后重试。";
inline constexpr std::string_view kBadResponse = "增强直连组件下载响应无效或超过固定大小。";
inline constexpr std::string_view kDownloadTimedOut = "增强直连组件下载超时，请重试。";
inline constexpr std::string_view kOverSize = "增强直连组件超过固定大小，已拒绝安装。";
inline constexpr std::string_view kDownloadBroken = "增强直连组件下载中断，请重试。";
inline constexpr std::string_view kArchiveDigest =
    "增强直连组件 SHA-256 校验失败，未执行下载内容。";
inline constexpr std::string_view kNotTheManifest = "增强直连组件压缩包内容不符合固定清单。";
inline constexpr std::string_view kFileDigest = "增强直连组件文件校验失败。";
inline constexpr std::string_view kMissingFiles = "增强直连组件缺少必要文件。";

// One file of the component: its name at the top level of the archive and
// in the component folder, its SHA-256 (64 lower-case hexadecimal digits)
// and its exact size.
struct FileEntry {
  std::string name;
  std::string digest;
  std::uint64_t size = 0;
};

// The pinned release of one system.
struct Manifest {
  std::string platform;  // "macos-x86_64"
  std::string archive_url;
  std::string archive_digest;
  std::uint64_t archive_size = 0;
  FileEntry primary;  // the executable
  std::optional<FileEntry> second;
};

// The pinned release of the system this core runs on, or none where no
// release is pinned for it.
const Manifest* this_manifest();
// The row of a platform identity's name and processor ("macos", "x86_64").
const Manifest* manifest_for(std::string_view system, std::string_view arch);

// data/components/terracotta/<version>/<platform>.
std::filesystem::path component_dir(const std::filesystem::path& data_dir,
                                    std::string_view platform);

// Makes the folder (one level, mode 0700) or accepts an existing folder of
// ours, which is brought back to 0700; refuses links, files and folders of
// another user.
Result<void> private_dir(const std::filesystem::path& path);

bool file_valid(const std::filesystem::path& path, const FileEntry& entry);
bool cache_valid(const std::filesystem::path& folder, const Manifest& manifest);

// ~/terracotta/terracotta.lock, Terracotta's own lock and port file.
Result<std::filesystem::path> global_lock();

// Refuses while a Terracotta this core did not start may be running.
Result<void> ensure_no_external();

Result<void> cancelled(const base::CancelFlag& cancel);
// `cancelled`, then the monitor's check of its own port, port required.
Result<void> preparation_check(const base::CancelFlag& cancel, const LanMonitor* monitor);

// The verified executable, downloading and unpacking the release when the
// component folder is not valid. Only under the start permit.
boost::asio::awaitable<Result<std::filesystem::path>> install(const std::filesystem::path& data_dir,
                                                              net::Client client,
                                                              base::CancelFlag cancel,
                                                              const LanMonitor* monitor,
                                                              const Manifest& manifest);

// The shared client of the state's settings with the archive's own limit.
Result<net::Client> download_client(const state::AppState& state);

// The one start permit of the process, taken without waiting; released
// when the returned holder is dropped.
class StartPermit {
 public:
  static std::optional<StartPermit> try_take();
  StartPermit(StartPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  StartPermit& operator=(StartPermit&& other) noexcept;
  ~StartPermit();

 private:
  StartPermit() : held_(true) {}
  bool held_ = false;
};

// The command's answer: {"archive_bytes", "cached", "supported", "version"}; never a failure.
Result<json::value> terracotta_status(const state::AppState& state);

}  // namespace multiplayer::terracotta
