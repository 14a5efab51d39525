#pragma once
// What the core can tell about its access to the user's protected places,
// and the way to the system's pane that grants it.

#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace assistant::automation {

inline constexpr std::string_view kPermissionNote =
    "仅检查当前进程能否访问受保护位置，不读取文件内容，也不查询系统权限数据库。";

// {"accessible_locations", "elevated", "full_disk_access", "note",
// "platform", "restricted_locations"}: whether the protected places below the
// home folder can be listed. Never fails; no file content is read.
json::value permission_status();

// Opens the system's full-disk-access pane and answers at once. Systems
// without such a pane answer the system's "not supported" text.
Result<void> open_privacy_settings();

}  // namespace assistant::automation
