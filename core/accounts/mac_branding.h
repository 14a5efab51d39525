#pragma once
// The repair of the launcher's tiles in the Dock: tiles that still show an
// older name or point at the bundle's older place get the current name and
// the running bundle's location, after a backup of the whole Dock domain.
// Nothing is rolled back and the Dock is never restarted.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"
#include "platform/dock_preferences.h"
#include "platform/property_list.h"
#include "platform/running_bundle.h"

namespace accounts::mac_branding {

inline constexpr std::string_view kBundleIdentifier = "app.vantlock.launcher";
inline constexpr std::string_view kTileLabel = "Kestrove";
inline constexpr std::string_view kBackupFolder = "branding-backups";

inline constexpr std::string_view kNoDataFolder = "无法读取应用数据目录。";
inline constexpr std::string_view kInterrupted = "Dock 名称修复中断。";
inline constexpr std::string_view kLocked = "Dock 名称修复已锁定。";
inline constexpr std::string_view kNoExecutablePath = "无法读取当前应用路径。";
inline constexpr std::string_view kPathNotUtf8 = "应用路径不是有效的 UTF-8。";
inline constexpr std::string_view kCannotEncode = "无法编码应用路径。";
inline constexpr std::string_view kCannotSynchronize = "无法同步 Dock 偏好设置。";
inline constexpr std::string_view kCannotRead = "无法读取 Dock 偏好设置。";
inline constexpr std::string_view kListMalformed = "Dock 应用列表格式异常，未修改设置。";
inline constexpr std::string_view kBackupSize = "Dock 备份大小异常，未修改设置。";
inline constexpr std::string_view kBackupFolderFailed = "无法创建 Dock 备份目录，未修改设置。";
inline constexpr std::string_view kClockBeforeEpoch = "系统时间异常。";
inline constexpr std::string_view kBackupCreateFailed = "无法创建 Dock 备份，未修改设置。";
inline constexpr std::string_view kBackupWriteFailed = "无法完成 Dock 备份，未修改设置。";
inline constexpr std::string_view kListGone = "Dock 应用列表已变化。";
inline constexpr std::string_view kMaybeWritten = " 设置可能已写入，未自动回滚。备份：";
inline constexpr std::string_view kCannotConfirm = "无法确认 Dock 应用列表。";
inline constexpr std::string_view kChangedWhileWriting =
    "Dock 设置在写入期间发生变化，未自动回滚。备份：";

inline constexpr std::uint64_t kMaxBackupBytes = 67108864;

struct DockBrandingResult {
  std::string
      status;  // "updated", "unchanged", "concurrent-change-skipped", "not-product-app-bundle"
  std::uint64_t matched = 0;
  std::uint64_t changed = 0;
  std::optional<std::string> backup_path;
  bool needs_dock_reload = false;
};

// {"status", "matched", "changed", "backup_path", "needs_dock_reload"}, in that order.
json::value to_json(const DockBrandingResult& result);

// 12 bytes, "Vantlock.app" or "Kestrove.app" in any ASCII case.
bool product_app_name(std::string_view name);

// One repair at a time per lock; a repair that ends by an exception while
// it holds the lock leaves it broken for as long as the process runs.
struct RepairLock {
  std::mutex mutex;
  bool broken = false;
};

namespace native {

// The process's lock.
extern RepairLock REPAIR_LOCK;

// The running bundle's location URL ("file://" + the percent-encoded path +
// "/"), or nothing when the running program is not the launcher's bundle.
Result<std::optional<std::string>> current_bundle(platform::RunningBundle& bundle);

// "file://" + `path` with every byte but A-Z a-z 0-9 "/-._~" as %XX, ending in "/".
std::string location_url(std::string_view path);

// The whole domain, read after a synchronization.
Result<platform::plist::Dictionary> snapshot(platform::DockPreferences& preferences);

struct Plan {
  platform::plist::Dictionary domain;  // the rewritten copy
  std::uint64_t matched = 0;
  std::uint64_t changed = 0;
};
Result<Plan> plan(const platform::plist::Dictionary& snapshot, std::string_view location);

// Writes `snapshot` as a new binary property list in `folder`; its path.
Result<std::filesystem::path> backup(const platform::plist::Dictionary& snapshot,
                                     const std::filesystem::path& folder);

// The key of a dictionary value; null when absent or not a dictionary.
const platform::plist::Value* get(const platform::plist::Value& value, std::string_view key);
// Writes `text` under `key`.
void set(platform::plist::Dictionary& dictionary, std::string_view key, std::string_view text);
// The value as text when it is a string.
std::optional<std::string_view> text(const platform::plist::Value* value);

// The repair over this system's Dock and bundle. Blocking.
Result<DockBrandingResult> repair(const std::filesystem::path& backup_folder);
// The same over the given ones, under `lock`.
Result<DockBrandingResult> repair(const std::filesystem::path& backup_folder,
                                  platform::DockPreferences& preferences,
                                  platform::RunningBundle& bundle, RepairLock& lock = REPAIR_LOCK);

}  // namespace native

// The backup folder: the shell's application data folder (the user's
// folder for application data joined with the bundle identifier) with
// "branding-backups"; the data-directory override does not move it.
Result<std::filesystem::path> backup_folder(
    const std::optional<std::filesystem::path>& application_support);

// The command: the repair on the blocking pool, its answer as JSON.
using RepairStep = std::function<Result<DockBrandingResult>(const std::filesystem::path&)>;
boost::asio::awaitable<Result<json::value>> repair_dock_branding(
    std::optional<std::filesystem::path> application_support, RepairStep step);

}  // namespace accounts::mac_branding
