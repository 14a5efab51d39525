#pragma once
// Fetching Java runtime packages: the official metadata service's latest
// package for a major version, and the archive itself through the mirrors,
// checked for size and SHA-256 while it streams to a file beside its place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/game/java/java_packages.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"

namespace game::java {

inline constexpr std::string_view kMetadataUnreachable = "无法获取最新 Java 信息";
inline constexpr std::string_view kMetadataNotOffered = "官方暂未提供对应 Java 版本";
inline constexpr std::string_view kMetadataTooLarge = "Java 元数据超限";
inline constexpr std::string_view kMetadataBroken = "Java 元数据传输失败";
inline constexpr std::string_view kMetadataInvalid = "Java 元数据无效";
inline constexpr std::string_view kMetadataNoLink = "Java 地址缺失";
inline constexpr std::string_view kMetadataNoChecksum = "Java 校验值缺失";
inline constexpr std::string_view kMetadataNoSize = "Java 大小缺失";
inline constexpr std::string_view kMetadataNoName = "Java 文件名缺失";

inline constexpr std::string_view kDownloadCancelled = "已取消 Java 下载";
inline constexpr std::string_view kSourceNoHead = "来源响应超时";
inline constexpr std::string_view kSourceUnreachable = "连接失败";
inline constexpr std::string_view kLengthMismatch = "文件大小与官方元数据不符";
inline constexpr std::string_view kSourceStalled = "来源传输停滞，切换下载源";
inline constexpr std::string_view kTransferBroken = "传输中断";
inline constexpr std::string_view kDownloadTooLarge = "Java 文件大小超限";
inline constexpr std::string_view kDigestMismatch = "SHA-256 或文件大小校验失败，未安装";
inline constexpr std::string_view kAllSourcesFailed = "Java 下载未完成，已尝试国内镜像与官方源。";

inline constexpr std::uint64_t kMaxMetadataBytes = 1024 * 1024;

struct TransferTimings {
  std::chrono::milliseconds metadata_request{12'000};
  std::chrono::milliseconds download_request{300'000};
  std::chrono::milliseconds head{15'000};
  std::chrono::milliseconds stall{15'000};
  std::chrono::milliseconds retry_pause{250};
};

// The shared client of the state's settings as these requests use it: each
// request carries its own overall limit, and redirects go to HTTPS only.
Result<net::Client> java_client(const net::HttpClientSettings& settings);

// The latest Temurin package the metadata service offers.
boost::asio::awaitable<Result<JavaPackage>> fetch_official_package(net::Client client,
                                                                   std::uint64_t major,
                                                                   std::string os, std::string arch,
                                                                   base::CancelFlag cancel,
                                                                   TransferTimings timings = {});

// Downloads and verifies `package` into `target`, which is replaced only by
// an archive that passed its checks.
boost::asio::awaitable<Result<void>> fetch_package(net::Client client, JavaPackage package,
                                                   std::filesystem::path target,
                                                   base::CancelFlag cancel,
                                                   TransferTimings timings = {});

}  // namespace game::java
