#pragma once
// Adding a version of another launcher's game folder as an instance that
// plays in that folder. Nothing in the folder is changed.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/state/records.h"

namespace state {
class AppState;
}

namespace instances {

inline constexpr std::string_view kImportFolderUnreadable = "无法读取文件夹，请检查权限。";
inline constexpr std::string_view kImportNoVersions =
    "请选择含 versions 文件夹的 .minecraft 目录。";
inline constexpr std::string_view kImportAlreadyListed = "这个版本已在实例列表中。";
inline constexpr std::size_t kMaxImportEntries = 1000;

// {"path": the canonical folder, "versions": the ids with a version file,
// ascending} of at most 1000 entries of its `versions`.
Result<json::value> scan_core(const std::string& path);
boost::asio::awaitable<Result<json::value>> scan_import(std::string path);

// Registers the version as an unmanaged instance of the folder and answers
// its record. The same folder and version are never listed twice.
Result<state::Instance> import_core(state::AppState& state, std::string path, std::string version,
                                    std::string name);
boost::asio::awaitable<Result<state::Instance>> import_instance(state::AppState& state,
                                                                std::string path,
                                                                std::string version,
                                                                std::string name);

}  // namespace instances
