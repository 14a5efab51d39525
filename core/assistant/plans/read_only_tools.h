#pragma once
// The assistant's read-only tools, one call at a time: a call of the model
// becomes the output text of its tool message. A failing tool never ends the
// request; its sentence goes back to the model.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/result.h"

namespace state {
class AppState;
}

namespace assistant::plans {

inline constexpr std::string_view kLocalServerRefused =
    "AI 只能查询玩家在请求中写明的局域网或本机服务器。";
inline constexpr std::uint32_t kSearchResults = 8;

inline constexpr std::string_view kPrivateFileRefused = "密钥、凭据和内部缓存不会提供给 AI。";
inline constexpr std::string_view kFileUnreadable = "无法读取所选文件";
inline constexpr std::string_view kFileTooLarge = "AI 单次读取仅支持不超过 32 KB 的文本文件。";
inline constexpr std::string_view kFileNotUtf8 = "这个文件不是 UTF-8 文本。";
// The most one file read gives the model.
inline constexpr std::size_t kMaxReadBytes = 32768;

// The text of one regular file under the working root of `data_dir`, named
// by a relative path that is not private (in any case) and passes through
// no link; at most kMaxReadBytes bytes of UTF-8. The file is measured before
// it is opened and opened without following a link. Not redacted.
Result<std::string> read_workspace_file(const std::filesystem::path& data_dir,
                                        std::string_view path);

// The output text for `call` ("untrusted_file_data" or "error"), every text
// in it stripped of credential-shaped parts. `request_text` is the player's
// request, which alone may name a local server.
boost::asio::awaitable<std::string> run_tool(state::AppState& state, const json::value& call,
                                             std::string request_text);

// Loopback, private, link-local, unique-local or unspecified (also as an
// IPv4-mapped IPv6 address).
bool local_address(const boost::asio::ip::address& address);

// Refuses a server whose host is, or resolves to, a local address, unless the
// player's request names that host itself.
boost::asio::awaitable<Result<void>> check_status_host(std::string address,
                                                       std::string request_text);

}  // namespace assistant::plans
