#pragma once
// One file from one source URL onto its place on disk, safely: the target is
// only ever replaced, by rename, with a complete file that passed its SHA-1
// check. A game client jar may come in four ranged segments first; every
// other file, and every failed segmented attempt, is one stream.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/cancel_flag.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"

// The running job's shared cancel flag (the same type as the state's table).

namespace net {

class TransferShare;

inline constexpr std::string_view kDownloadCancelled = "已取消下载。";
inline constexpr std::string_view kBadTargetPath = "下载路径错误";
inline constexpr std::string_view kSlowResponse = "下载源响应过慢，本次连接已停止。";
inline constexpr std::string_view kConnectionFailed = "下载连接失败。";
inline constexpr std::string_view kMirrorRedirectNotHttps = "镜像重定向未使用 HTTPS";
inline constexpr std::string_view kDeclaredTooLarge = "单个文件超过 1 GB 限制。";
inline constexpr std::string_view kNoData = "下载源长时间没有数据，本次连接已停止。";
inline constexpr std::string_view kInterrupted = "下载中断，本次文件未完成。";
inline constexpr std::string_view kTooLarge = "下载文件过大。";
inline constexpr std::string_view kTooSlow = "下载源持续低速，本次连接已停止。";
inline constexpr std::string_view kSha1Mismatch = "文件 SHA-1 校验失败，请重试。";

inline constexpr std::uint64_t kMaxFileBytes = 1'073'741'824;

// Told the size of each piece of a body as it arrives (a retried file's
// bytes are told again).
using OnBytes = std::function<void(std::uint64_t)>;

// A file next to `target` for a transfer: the target with its last extension
// replaced by `extension`, or with "." + `extension` appended when it has none.
std::filesystem::path beside(const std::filesystem::path& target, std::string_view extension);

// Makes `target` hold the verified content of `url` (`sha1`: 40 lower-case
// hexadecimal digits, or none). A target that already matches, or that
// exists while no SHA-1 is given, is kept without any request. `size_hint`,
// the size the caller expects (0: unknown), only sizes the receive buffer.
// With a `share`, the transfer holds one of its connections while it runs
// (each segment one), and a verified file on a disk is left to the share's
// placement instead of being flushed and renamed on its own.
boost::asio::awaitable<Result<void>> download_once(net::Client client, std::string url,
                                                   std::filesystem::path target,
                                                   std::optional<std::string> sha1,
                                                   base::CancelFlag cancel, OnBytes on_bytes = {},
                                                   std::uint64_t size_hint = 0,
                                                   std::shared_ptr<TransferShare> share = {});

}  // namespace net
