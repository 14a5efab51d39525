#pragma once
// The assistant's read-only tools, one call at a time: a call of the model
// becomes the output text of its tool message. A failing tool never ends the
// request; its sentence goes back to the model.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>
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

// The two file tools, given by the code that owns the data directory's tree
// and the working root: the tree, and the checked text of one file.
struct FileTools {
  std::function<Result<json::value>()> list_files;
  std::function<Result<std::string>(std::string_view path)> read_file;
};

// The output text for `call` ("untrusted_file_data" or "error").
// `request_text` is the player's request, which alone may name a local server.
boost::asio::awaitable<std::string> run_tool(state::AppState& state, const json::value& call,
                                             std::string request_text, const FileTools& files);

// Loopback, private, link-local, unique-local or unspecified (also as an
// IPv4-mapped IPv6 address).
bool local_address(const boost::asio::ip::address& address);

// Refuses a server whose host is, or resolves to, a local address, unless the
// player's request names that host itself.
boost::asio::awaitable<Result<void>> check_status_host(std::string address,
                                                       std::string request_text);

}  // namespace assistant::plans
