#pragma once
// The source layer of every remote file and metadata document of the core:
// allow-listed URLs, mirrors before official sources, cooling sources last,
// and one line per source tried when all of them fail.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json_fwd.h"
#include "core/base/result.h"
#include "core/net/http_transport.h"
#include "core/net/transfer.h"

namespace net {

inline constexpr std::string_view kMetadataUnreachable = "无法连接下载服务，请检查网络。";
inline constexpr std::string_view kMetadataContext = "获取下载信息";
inline constexpr std::string_view kMetadataTooLarge = "元数据超出 16 MB 限制。";
inline constexpr std::string_view kMetadataInterrupted = "下载元数据中断";
inline constexpr std::string_view kMetadataNotJson = "服务返回了无效的 JSON。";
inline constexpr std::string_view kRetriedWithCompatible = "；已用兼容连接重试：";
inline constexpr std::string_view kClosingSentence = "请稍后重试，已校验完成的文件会复用。";

inline constexpr std::size_t kMaxMetadataBytes = 16'777'216;

// One JSON value from text, or nothing. Nesting deeper than the strict
// reader's limit counts as invalid, so no later walk of outside data can
// exhaust the stack.
std::optional<json::value> parse_document(std::string_view text);

// Fetches and parses one metadata document through `client`, trying its
// mirror rewrite first.
boost::asio::awaitable<Result<json::value>> get_json(net::Client client, std::string url);

// Makes `target` hold the verified content of `url`, trying the mirrors and
// the official source in turn (see `download_once`, also for `share`).
boost::asio::awaitable<Result<void>> download(net::Client client, std::string url,
                                              std::filesystem::path target,
                                              std::optional<std::string> sha1,
                                              base::CancelFlag cancel, OnBytes on_bytes = {},
                                              std::uint64_t size_hint = 0,
                                              std::shared_ptr<TransferShare> share = {});

}  // namespace net
