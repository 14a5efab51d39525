/*
 * Runs as one chain: the cancel flag is checked, the game port is probed, and then the network
 * name picks one of four helpers. Each helper turns the same input into an Entrance holding the
 * invitation code, the address to show and, except for direct, the handle that owns what was
 * opened. Failures travel back as Result errors, and a helper that returns early drops its handle
 * on the way out.
 */
#include "core/multiplayer/network_step.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/multiplayer/p2p_host.h"
#include "core/multiplayer/terracotta_entrances.h"
#include "core/net/service_addresses.h"
#include "relay/invite.h"
#include "relay/relay_client.h"

namespace multiplayer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Errors come back as the first element of a tuple instead of being thrown, so a refused
// connection counts as a finished operation.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Opens and at once closes a connection to the game's local port; nothing is sent.
asio::awaitable<Result<void>> probe_game_port(std::uint16_t port) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket probe(executor);
  asio::steady_timer limit(executor, kGamePortProbe);
  // The first operation to finish wins and the other is cancelled: index 0 is the connect, index 1
  // the timer. A refusal must not throw here, because `||` waits for a success and would then sit
  // out the whole limit and report a timeout.
  auto reached = co_await (
      probe.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow) ||
      limit.async_wait(kNoThrow));
  if (reached.index() == 1) co_return fail(std::string(kGamePortTimedOut));
  if (std::get<0>(std::get<0>(reached))) co_return fail(std::string(kGamePortRefused));
  boost::system::error_code ignored;
  probe.close(ignored);
  co_return Result<void>{};
}

asio::awaitable<Result<Entrance>> host_relay(const NetworkStepInput& input) {
  auto hosted = co_await relay::host(std::string(net::kRelayService), input.version,
                                     input.game_port, input.max_players);
  if (!hosted) co_return fail(std::move(hosted).error());
  auto code = hosted->invite.encode();
  if (!code) co_return fail(std::move(code).error());  // dropping the handle ends the link
  Entrance entrance;
  entrance.code = std::move(*code);
  // Shows the host's own loopback port; remote players get in through the code, which names the
  // relay.
  entrance.address = "127.0.0.1:" + std::to_string(input.game_port);
  entrance.relay = std::move(*hosted);
  co_return entrance;
}

Result<Entrance> host_direct(const NetworkStepInput& input) {
  relay::Invite invite;
  invite.mode = "direct";
  invite.host = input.address.value_or("");
  invite.port = input.game_port;
  invite.expires = input.session_expiry;
  invite.version = input.version;
  auto code = invite.encode();
  if (!code) return fail(std::move(code).error());
  Entrance entrance;
  entrance.code = std::move(*code);
  // The code keeps the host exactly as given; only the shown address gets brackets, so 2001:db8::1
  // with port 25565 reads [2001:db8::1]:25565.
  entrance.address = host_port(invite.host, input.game_port);
  return entrance;
}

asio::awaitable<Result<Entrance>> host_p2p(const NetworkStepInput& input) {
  p2p::HostRequest request;
  request.method = input.p2p_method;
  request.ipv6 = input.address;
  request.version = input.version;
  request.game_port = input.game_port;
  request.max_players = input.max_players;
  request.finished = input.finished.flag();
  request.cancel = input.cancel;
  auto hosted = co_await p2p::host(std::move(request));
  if (!hosted) co_return fail(std::move(hosted).error());
  boost::system::error_code error;
  const asio::ip::address public_address = asio::ip::make_address(hosted->invite.host, error);
  // A handle dropped here ends the entrance's loop and its port mapping.
  if (error) co_return fail(std::string(kBadP2pAddress));
  auto code = hosted->invite.encode();
  if (!code) co_return fail(std::move(code).error());
  Entrance entrance;
  entrance.code = std::move(*code);
  // The port comes from the invite, not from `game_port`, because the entrance listens on a port
  // of its own.
  entrance.address = host_port(public_address.to_string(), hosted->invite.port);
  entrance.p2p = std::move(*hosted);
  co_return entrance;
}

asio::awaitable<Result<Entrance>> host_terracotta(const NetworkStepInput& input) {
  terracotta::HostRequest request;
  request.app = input.app;
  request.instance = input.instance_id;
  request.job = input.job_id;
  request.cancel = input.cancel;
  request.game_port = input.game_port;
  request.version = input.version;
  request.finished = input.finished.flag();
  auto hosted = co_await terracotta::host(std::move(request));
  if (!hosted) co_return fail(std::move(hosted).error());
  Entrance entrance;
  // Code, address and expiry are copied first, since the last assignment moves `*hosted` into the
  // shared handle.
  entrance.code = hosted->code;
  entrance.address = hosted->address;
  entrance.expires = hosted->expires;
  entrance.terracotta = std::make_shared<terracotta::Running>(std::move(*hosted));
  co_return entrance;
}

}  // namespace

// `input` is taken by value: the helpers hold a reference to it across their suspensions, and this
// coroutine's frame keeps it alive until they finish.
asio::awaitable<Result<Entrance>> network_step(NetworkStepInput input) {
  // A null flag means the step cannot be cancelled here.
  if (input.cancel && input.cancel->load()) co_return fail(std::string(kHostingCancelled));
  KS_CO_TRY(co_await probe_game_port(input.game_port));
  if (input.network == "relay") co_return co_await host_relay(input);
  if (input.network == "p2p") co_return co_await host_p2p(input);
  if (input.network == "terracotta") co_return co_await host_terracotta(input);
  co_return host_direct(input);
}

}  // namespace multiplayer
