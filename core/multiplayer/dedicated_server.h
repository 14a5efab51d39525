#pragma once
// Preparing a dedicated server for one save of a vanilla instance: its own
// folder under "multiplayer/servers" (one per instance, save and game
// version), a copy of the save made once, the official server jar checked
// against the SHA-1 of the version metadata, the Java that version needs,
// the heap size, the port, and the files the server reads at start.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/cancel_flag.h"
#include "core/base/result.h"
#include "core/jobs/job.h"
#include "core/multiplayer/hosting_request.h"
#include "core/process/hardware_probes.h"
#include "core/state/records.h"
#include "core/worlds/save_lock.h"

namespace state {
class AppState;
}

namespace multiplayer {

inline constexpr std::string_view kNotAJavaSave = "这不是可用的 Java 世界存档";
inline constexpr std::string_view kWorldCopyInterrupted = "存档复制中断";
inline constexpr std::string_view kWorldCopyCancelled = "已取消存档复制";
inline constexpr std::string_view kWorldHasLink = "存档包含符号链接，无法安全复制";
inline constexpr std::string_view kManifestInvalid = "官方版本目录无效";
inline constexpr std::string_view kServerVersionNotFound = "找不到此原版服务端版本";
inline constexpr std::string_view kVersionMetadataMissing = "版本元数据缺失";
inline constexpr std::string_view kNoOfficialServer = "这个版本没有官方服务端下载";
inline constexpr std::string_view kServerSha1Missing = "官方服务端缺少 SHA-1";

inline constexpr std::string_view kEulaText = "eula=true\n";
inline constexpr std::string_view kConsoleLog = "console.log";
inline constexpr std::string_view kServerWorld = "world";
inline constexpr std::string_view kWorldCopyPrefix = "world-copy-";
inline constexpr std::string_view kManifestPath = "/mc/game/version_manifest_v2.json";

inline constexpr std::uint32_t kMinServerHeapMb = 512;
inline constexpr std::uint32_t kMaxServerHeapMb = 8192;
inline constexpr std::uint64_t kHeapHeadroomMb = 1536;

// The server folder's name: the first 24 hexadecimal digits of the SHA-256
// of "<instance>\n<world>\n<version>".
std::string server_folder_key(std::string_view instance_id, std::string_view world,
                              std::string_view version);

// Copies a save into `target` (made with its parents), skipping session.lock
// and anything that is neither a folder nor a regular file, refusing symbolic
// links before anything is copied. Blocks.
Result<void> copy_world(const std::filesystem::path& source, const std::filesystem::path& target,
                        const base::CancelFlag& cancel);

// The heap in MiB: the automatic size for 0, else the request capped by half
// the machine and what is free beyond a headroom, within 512 to 8192.
std::uint32_t server_heap_mb(std::uint32_t memory_mb, const process::Memory& memory);

// The twelve lines of server.properties.
std::string server_properties(const StartRequest& request, std::uint16_t port);

// What the launch needs, and the save's session.lock, held until the server
// is ready or the start fails.
struct PreparedServer {
  std::filesystem::path folder;
  std::filesystem::path jar;
  std::string java;
  std::uint32_t heap_mb = 0;
  std::uint16_t port = 0;
  worlds::SaveLock save_lock;
};

// Everything before the launch, in order: the save, its lock, the server
// folder and its world, the jar, Java, the heap, the port, eula.txt and
// server.properties. The caller holds the file-task lock; the jar's bytes
// are reported through `report`.
boost::asio::awaitable<Result<PreparedServer>> prepare_server(
    const jobs::Reporter& report, state::AppState& state, const state::Instance& instance,
    const StartRequest& request, std::string version, base::CancelFlag cancel);

}  // namespace multiplayer
