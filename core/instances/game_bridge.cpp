/*
 * Turns the bridge file of a game folder into a loopback address with an optional token, and
 * carries single JSON requests to such an address. bridge_base gets the file through read_bridge
 * and the token from the shared table of running games; a caller appends a path to the base and
 * passes both to get_json or post_json. These pack their arguments into an Exchange, and
 * run_exchange checks the URL once more, opens a new socket, sends the request and parses the
 * reply. No connection outlives its request, and expected failures come back as sentences in a
 * Result.
 */
#include "core/instances/game_bridge.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <limits>

#include "core/base/decimal.h"
#include "core/base/json.h"
#include "core/base/strict_json.h"
#include "core/game/versions/small_file.h"
#include "core/net/http_messages.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace instances {
namespace {

constexpr std::string_view kScheme = "http://";

// A member that must be absent, null or a text.
bool optional_text(const json::object& file, std::string_view key,
                   std::optional<std::string>& out) {
  const json::value* found = file.if_contains(key);
  // Absence is success and leaves `out` untouched; false means a wrong type, so read_bridge can
  // chain these checks with ||.
  if (!found || found->is_null()) return true;
  const json::string* text = found->if_string();
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// A member that must be absent, null or an unsigned integer of 32 bits.
bool optional_u32(const json::object& file, std::string_view key,
                  std::optional<std::uint32_t>& out) {
  const json::value* found = file.if_contains(key);
  if (!found || found->is_null()) return true;
  auto number = json::as_uint(*found);
  // The range is checked before the cast, which would turn 4294967296 into 0.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(*number);
  return true;
}

struct Target {
  std::string host;  // as the URL names it: the Host header
  std::uint16_t port = 0;
  std::string path;  // with the query
};

// Only plain HTTP to this machine is ever contacted, whatever URL a caller builds.
Result<Target> loopback_target(std::string_view url) {
  if (!url.starts_with(kScheme)) return fail(std::string(kBridgeLeftLoopback));
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  Target target;
  target.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (target.path.front() != '/') target.path.insert(target.path.begin(), '/');
  const std::size_t colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (host != kLoopbackAddress && host != "localhost")
    return fail(std::string(kBridgeLeftLoopback));
  target.host = std::string(host);
  if (colon == std::string_view::npos) {
    target.port = 80;
  } else {
    std::string_view digits = authority.substr(colon + 1);
    const auto port = base::parse_digits<std::uint16_t>(digits);
    // Text that does not parse as a 16-bit number gets the same sentence as port 0, which cannot
    // be connected to.
    if (!port || *port == 0) return fail(std::string(kBridgeUnreachable));
    target.port = *port;
  }
  return target;
}

// Passed by value, so that the coroutine frame owns the strings while the exchange is suspended.
struct Exchange {
  http::verb method = http::verb::get;
  std::string url;
  std::optional<std::string> body;
  std::optional<std::string> token;
  std::chrono::milliseconds limit{0};
};

// A fresh connection for one request: a plain socket to the loopback
// address, so no proxy setting of any kind can apply.
Result<beast::tcp_stream> local_client(const asio::any_io_executor& executor) {
  beast::tcp_stream stream(executor);
  boost::system::error_code error;
  // Opening the socket here, before async_connect, tells a lack of descriptors apart from a game
  // that does not answer.
  stream.socket().open(tcp::v4(), error);
  if (error) return fail(std::string(kLocalClientFailed));
  return stream;
}

// Runs on a strand: the stream's time limit closes the socket
// from a timer, which must never run beside the request's own steps.
asio::awaitable<Result<json::value>> run_exchange(Exchange exchange) {
  KS_CO_TRY_ASSIGN(Target target, loopback_target(exchange.url));
  auto executor = co_await asio::this_coro::executor;
  KS_CO_TRY_ASSIGN(beast::tcp_stream stream, local_client(executor));
  boost::system::error_code error;
  // Errors land in `error` instead of being thrown, so it must be tested after each step, before
  // the next one overwrites it.
  auto checked = asio::redirect_error(asio::use_awaitable, error);

  // Set once and not renewed, so a peer that trickles bytes cannot stretch the exchange.
  stream.expires_after(exchange.limit);  // every step from here to the last body byte
  // The numeric address is used even when the URL says localhost, so no name lookup takes place.
  co_await stream.async_connect(
      tcp::endpoint(asio::ip::make_address_v4(std::string(kLoopbackAddress)), target.port),
      checked);
  if (error) co_return fail(std::string(kBridgeUnreachable));

  http::request<http::string_body> request(exchange.method, target.path, 11);
  request.set(http::field::host, target.host + ":" + std::to_string(target.port));
  request.set(http::field::user_agent, net::kUserAgent);
  request.set(http::field::accept, "application/json");
  request.set(http::field::connection, "close");
  if (exchange.token) request.set(http::field::authorization, "Bearer " + *exchange.token);
  if (exchange.body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*exchange.body);
  }
  // Must follow the body assignment, because it derives Content-Length from the body.
  request.prepare_payload();
  co_await http::async_write(stream, request, checked);
  if (error) co_return fail(std::string(kBridgeUnreachable));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> reply;
  // Must precede the header read, where a declared length is compared with the cap.
  reply.body_limit(kMaxReplyBytes);
  co_await http::async_read_header(stream, buffer, reply, checked);
  // A declared length beyond the cap is refused with the head already read.
  if (error == http::error::body_limit) co_return fail(std::string(kBridgeReplyInvalid));
  if (error) co_return fail(std::string(kBridgeUnreachable));
  const unsigned status = reply.get().result_int();
  // Judged before the rest of the body is awaited, so an error body is never parsed. A 302 ends
  // here too, and its Location is not looked at.
  if (status < 200 || status > 299)
    co_return fail(net::http(static_cast<std::uint16_t>(status), kBridgeRequestContext));

  co_await http::async_read(stream, buffer, reply, checked);
  // Once the head is accepted, a timeout, a broken connection or an oversized body all count as an
  // invalid reply, not as an unreachable bridge.
  if (error) co_return fail(std::string(kBridgeReplyInvalid));
  auto parsed = base::parse(reply.get().body());
  if (!parsed) co_return fail(std::string(kBridgeReplyInvalid));
  co_return std::move(*parsed);
}

}  // namespace

std::optional<BridgeFile> read_bridge(const std::filesystem::path& game_dir) {
  auto text = game::versions::read_small_file(game_dir / kBridgeFileName, kMaxBridgeFileBytes);
  if (!text) return std::nullopt;
  auto parsed = base::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& file = parsed->get_object();

  BridgeFile bridge;
  auto port = json::uint_member(*parsed, "port");
  // 65536 is refused because the cast would make it 0. A written 0 passes, and bridge_base refuses
  // it with its own sentence.
  if (!port || *port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  bridge.port = static_cast<std::uint16_t>(*port);
  if (!optional_text(file, "host", bridge.host) || !optional_u32(file, "pid", bridge.pid) ||
      !optional_text(file, "mod", bridge.mod) || !optional_u32(file, "version", bridge.version))
    return std::nullopt;
  return bridge;
}

Result<Bridge> bridge_base(state::AppState& state, std::string_view instance_id,
                           const std::filesystem::path& game_dir) {
  auto file = read_bridge(game_dir);
  if (!file) return fail(std::string(kBridgeNotReady));
  if (file->port == 0) return fail(std::string(kBridgePortInvalid));
  const std::string_view host =
      file->host ? state::trim_white_space(*file->host) : kLoopbackAddress;
  // White space around the host is forgiven, letter case is not: LOCALHOST is refused.
  if (host != kLoopbackAddress && host != "localhost") return fail(std::string(kBridgeNotLoopback));

  Bridge bridge{"http://" + std::string(kLoopbackAddress) + ":" + std::to_string(file->port), {}};
  // A lock that yields nothing, an unlisted instance and an empty token all leave the token unset
  // without failing; the request then carries no Authorization header.
  if (auto running = state.running_games.lock()) {
    auto found = (*running)->find(std::string(instance_id));
    if (found != (*running)->end() && !found->second.bridge_token.empty())
      bridge.token = found->second.bridge_token;
  }
  return bridge;
}

asio::awaitable<Result<json::value>> get_json(std::string url, std::optional<std::string> token,
                                              std::chrono::milliseconds limit) {
  Exchange exchange{http::verb::get, std::move(url), std::nullopt, std::move(token), limit};
  co_return co_await run_exchange(std::move(exchange));
}

asio::awaitable<Result<json::value>> post_json(std::string url, json::value body,
                                               std::optional<std::string> token,
                                               std::chrono::milliseconds limit) {
  // An empty object still counts as a body: it is sent as {} with its content type.
  Exchange exchange{http::verb::post, std::move(url), json::compact(body), std::move(token), limit};
  co_return co_await run_exchange(std::move(exchange));
}

}  // namespace instances
