#pragma once
// Before a command line is built, the files the game needs must be on disk:
// missing libraries of a managed instance are fetched again, the jars and
// native archives must exist, the asset index and every object it names
// must exist, and the native libraries are unpacked for this instance.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/game/versions/version_files.h"
#include "core/state/records.h"

namespace net {
class Client;
}

namespace game::launch {

inline constexpr std::string_view kImportedMissingFiles =
    "导入实例缺少运行依赖。请先在原启动器补全，或复制导入为托管实例后重试；来源目录未修改。";
inline constexpr std::string_view kOfflineMissingFiles =
    "缺少 {} 个运行依赖，请联网后再次启动，启动器会自动补齐；存档与模组会保留。";
inline constexpr std::string_view kRepairIncomplete =
    "运行依赖补齐未完成：{}。联网后再次启动即可重试，存档与模组已保留。";
inline constexpr std::string_view kInstanceIncomplete =
    "实例文件不完整。请联网重新安装，或在原启动器中补全后再导入。";
inline constexpr std::string_view kLaunchAssetIndexMissing =
    "资源索引缺失，无法离线启动。请先补全实例。";
inline constexpr std::string_view kAssetIndexUnreadable = "无法读取资源索引";
inline constexpr std::string_view kAssetIndexTooLarge = "资源索引超过大小限制。";
inline constexpr std::string_view kAssetIndexCorrupt = "资源索引损坏，请补全实例";
inline constexpr std::string_view kAssetIndexStructure = "资源索引结构无效";
inline constexpr std::string_view kAssetsIncomplete =
    "资源文件不完整，无法离线启动。请先联网补全实例。";
inline constexpr std::uintmax_t kMaxAssetIndexBytes = 16'777'216;
inline constexpr std::size_t kRepairDownloadsAtOnce = 4;

struct RuntimeFiles {
  std::vector<std::filesystem::path> class_path;  // libraries in version order, then the core jar
  std::filesystem::path natives_folder;
  std::filesystem::path assets_folder;
  std::string asset_index_name;
};

// Downloads the missing files, at most four at a time in list order; the
// first failure ends the repair and drops the others.
boost::asio::awaitable<Result<void>> repair_runtime_libraries(
    const net::Client& client, std::vector<game::versions::FileSpec> missing);

// The member `assetIndex.id`, else `assets`, else "legacy".
std::string asset_index_name(const json::value& document);

// The asset index and each object it names are present.
Result<void> check_assets(const std::filesystem::path& content_root, std::string_view index_name);

struct RuntimeFilesRequest {
  std::filesystem::path data_dir;
  std::filesystem::path content_root;
  const json::value* version_document = nullptr;
  std::string core_jar_id;
  state::Instance instance;
  bool online = false;
};

boost::asio::awaitable<Result<RuntimeFiles>> prepare_runtime_files(const net::Client& client,
                                                                   RuntimeFilesRequest request);

}  // namespace game::launch
