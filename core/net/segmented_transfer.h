#pragma once
// The parallel path for large client jars, and the process-wide pool of
// connection permits that every transfer and segment holds while it runs.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async_semaphore.h"
#include "core/net/http_transport.h"
#include "core/net/transfer.h"

namespace net::segmented {

inline constexpr std::string_view kCancelled = "已取消下载";
inline constexpr std::string_view kSegmentHeadTimeout = "分段响应超时";
inline constexpr std::string_view kSegmentConnectFailed = "分段下载连接失败";
inline constexpr std::string_view kInvalidSegmentResponse = "服务器未返回有效的分段响应";
inline constexpr std::string_view kSegmentNotHttps = "分段响应未使用 HTTPS";
inline constexpr std::string_view kSegmentStalled = "分段下载失速";
inline constexpr std::string_view kSegmentInterrupted = "分段下载中断";
inline constexpr std::string_view kSegmentOversized = "分段大小异常";
inline constexpr std::string_view kSegmentIncomplete = "分段不完整";
inline constexpr std::string_view kMergedSha1Mismatch = "合并分段后的 SHA-1 校验失败";

inline constexpr std::size_t kPermits = 32;
inline constexpr int kSegments = 4;
inline constexpr std::uint64_t kMinimumSize = 16'777'216;
inline constexpr std::uint64_t kMaximumSize = 1'073'741'824;
inline constexpr std::size_t kMergeBuffer = 8'192;

// The pool of 32 permits, created on first use.
base::AsyncSemaphore& connections();

// Waits, without a time limit, for one permit of the pool.
boost::asio::awaitable<base::AsyncSemaphore::Permit> permit();

struct Attempt {
  bool done = false;
  // Set when the attempt ended while the cancel flag was set: the caller's result.
  std::optional<std::string> cancelled;
};

// Fetches `url` in four ranged segments when the source allows it. A failure
// that is not a cancellation reports not done, for the single stream to follow.
// With a `share`, the probe and each segment hold one of its connections.
boost::asio::awaitable<Attempt> try_download(net::Client client, std::string url,
                                             std::filesystem::path target, std::string sha1,
                                             base::CancelFlag cancel, net::OnBytes on_bytes = {},
                                             std::shared_ptr<net::TransferShare> share = {});

// The declared length a probe accepts: an unsigned decimal, optionally with a
// leading "+", between the minimum and maximum size.
std::optional<std::uint64_t> segmentable_length(std::string_view content_length);

}  // namespace net::segmented
