#pragma once
// The authentication agent the game is started with for an external server
// (or the local skin server): one verified copy on disk, downloaded only from
// its official release host and checked against the published SHA-256.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace state {
class AppState;
}

namespace accounts {

inline constexpr std::string_view kSkinAddressInvalid = "皮肤地址无效";
inline constexpr std::string_view kSkinSourceUntrusted = "皮肤来源不受信任";
inline constexpr std::string_view kSkinServiceUnreachable = "无法连接皮肤服务，请检查网络";
inline constexpr std::string_view kSkinFetchLabel = "获取皮肤";
inline constexpr std::string_view kSkinRedirectRefused = "皮肤服务发生了未允许的跳转";
inline constexpr std::string_view kSkinReplyTooLarge = "皮肤服务响应过大";
inline constexpr std::string_view kSkinDownloadInterrupted = "皮肤下载中断";
inline constexpr std::string_view kAgentNotReady =
    "本机皮肤 Agent 尚未准备好，请联网导入一次皮肤后再离线启动";
inline constexpr std::string_view kAgentMetadataInvalid = "皮肤 Agent 元数据无效";
inline constexpr std::string_view kAgentUrlMissing = "Agent 下载地址缺失";
inline constexpr std::string_view kAgentUrlInvalid = "Agent 地址无效";
inline constexpr std::string_view kAgentNotOfficial = "Agent 不是官方发行来源";
inline constexpr std::string_view kAgentChecksumMissing = "Agent 缺少 SHA-256";
inline constexpr std::string_view kAgentChecksumMismatch = "皮肤 Agent SHA-256 校验失败";
inline constexpr std::string_view kAgentNotPinned =
    "皮肤 Agent 不在内置可信版本之列，请更新启动器。";
inline constexpr std::size_t kAgentMetadataCap = 100'000;
inline constexpr std::size_t kAgentJarCap = 16'777'216;

// The body of an HTTPS resource on one of the accepted skin hosts, at most
// `cap` bytes, never redirected to another host.
boost::asio::awaitable<Result<std::string>> get(state::AppState& state, std::string url,
                                                std::size_t cap);

// The path of the verified agent jar; a download is made only when allowed.
boost::asio::awaitable<Result<std::filesystem::path>> injector(state::AppState& state,
                                                               bool may_download);

}  // namespace accounts
