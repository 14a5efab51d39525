#pragma once
// What the host looks up on the machine rather than in the launcher's
// state: Java installations, memory figures, access to protected folders,
// opening folders, and the offline launch scripts.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/game/install/offline_script_text.h"
#include "core/game/java/java_discovery.h"
#include "host/link/signal.h"

namespace engine {

class Store;

inline constexpr std::string_view kFolderMissing = "这个文件夹不存在或无法访问";
inline constexpr std::string_view kScriptIdInvalid = "实例标识不适合生成启动脚本";
inline constexpr std::string_view kPermissionNote =
    "仅检查当前进程访问受保护位置的实际结果，不读取文件内容，也不查询系统权限数据库。";

// The Java list record and its JSON form are discovery's own.
using game::java::java_discovery::Java;
using game::java::java_discovery::java_list_value;

// The feature version a "-version" output names; 0 when none.
std::uint64_t java_major_of(std::string_view output);

// The last Java scan, shared by concurrent callers: one scans, the others
// wait for it and take its list.
class JavaCache {
 public:
  // Scans when `refresh` or the last scan is 120 s old or more.
  Result<std::vector<Java>> JavaInstallations(host::link::Deadline deadline, bool refresh,
                                              Store& store);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point at_{};
  bool scanned_ = false;
  std::vector<Java> values_;
};

// {total_mb, available_mb, pressure} from a 5 s cache; null when unknown.
json::value Memory();

// {platform, full_disk_access, elevated, note[, accessible_locations, restricted_locations]}.
json::value CheckPermissions();

// Shows an existing folder in the file manager; returns once it started.
Result<void> OpenFolder(const std::filesystem::path& path);

// The host's notes of the shared offline script text.
const game::install::OfflineScriptRules& offline_script_rules();

// Writes launch-scripts/<id> with the system's script ending (".sh",
// ".command"), which starts `host_exe` in its offline-launch mode on this
// data directory; answers the script's path.
Result<std::string> OfflineScript(Store& store, std::string_view host_exe, std::string_view id);

}  // namespace engine
