/*
 * Gets a host a public endpoint and keeps it usable. host() tries the gateway first and a public
 * IPv6 address second, as far as the method allows, and either way gets an Entrance: a listener
 * plus the mapping it depends on, if there is one. It then makes the invitation and moves listener
 * and mapping into host_loop(), which accepts joiners, renews the mapping and watches for the end,
 * while each admitted joiner runs in its own host_connection(). Gateway calls block, so they run
 * on the blocking pool with copies of their data. A mapping is given back either by
 * remove_mapping() or by its destructor.
 */
#include "core/multiplayer/p2p_host.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "core/base/async_semaphore.h"
#include "core/base/blocking_within.h"
#include "core/base/owned_tasks.h"
#include "core/base/pacing.h"
#include "core/base/stop_signal.h"
#include "core/base/uuid.h"
#include "core/multiplayer/sessions.h"
#include "core/multiplayer/upnp_client.h"
#include "core/net/listening.h"
#include "relay/clock.h"

namespace multiplayer::p2p {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
// Calls made with this token return their error code as the first element of a tuple instead of
// throwing, so the caller has to look at it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

std::string lease_text(std::chrono::seconds lease) {
  return std::to_string(lease.count());
}

// The gateway's host address out of its control URL ("http://HOST:PORT/...").
std::optional<asio::ip::address> gateway_address(const Gateway& gateway) {
  std::string_view url = gateway.control_url;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of(":/"));
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(url), error);
  if (error) return std::nullopt;
  return address;
}

// A grant that comes this long after its limit is still heard and removed.
constexpr std::chrono::seconds kLateGrant{5};

// The gateway actions below run on the blocking pool, each on an event loop
// of its own that ends by the action's deadline.
bool delete_mapping(const Gateway& gateway, std::uint16_t external_port) {
  const auto until = upnp::Clock::now() + base::paced(multiplayer::p2p::kRemoval);
  return upnp::run_here(upnp::delete_port_mapping(gateway, external_port, until)) == upnp::kSuccess;
}

// A port mapping this process made; dropped while active, it is removed
// from a detached task.
struct Mapping {
  Gateway gateway;
  std::uint16_t external_port = 0;
  tcp::endpoint local;
  std::string description;
  // True while the destructor still owes the gateway a removal; remove_mapping() clears it when it
  // takes that duty over.
  bool active = true;

  Mapping(Gateway gateway, std::uint16_t external_port, tcp::endpoint local,
          std::string description)
      : gateway(std::move(gateway)),
        external_port(external_port),
        local(local),
        description(std::move(description)) {}
  // A copy would have the same external port removed twice, so the mapping travels in a
  // unique_ptr.
  Mapping(const Mapping&) = delete;
  ~Mapping() {
    if (!active) return;
    // The destructor doesn't wait for the gateway. The posted work holds copies, because this
    // object may be gone before it runs.
    asio::post(base::blocking_pool(),
               [gateway = gateway, port = external_port] { (void)delete_mapping(gateway, port); });
  }
};

// The granted external port, or nothing. Gateways without AddAnyPortMapping
// get AddPortMapping with random external ports instead.
std::optional<std::uint16_t> add_any_mapping(const Gateway& gateway, const tcp::endpoint& local,
                                             const std::string& description) {
  const std::string client = local.address().to_string();
  const std::string lease = lease_text(multiplayer::p2p::kLease);
  // One deadline covers the first request and all the fallback attempts: ten paced seconds plus
  // five unpaced ones. The caller waits for the paced part only, so a grant in the last five
  // seconds still comes back and reaches the caller's late handler.
  const auto until = upnp::Clock::now() + base::paced(multiplayer::p2p::kMapping) + kLateGrant;
  const upnp::Granted any = upnp::run_here(
      upnp::add_any_port_mapping(gateway, local.port(), client, description, lease, until));
  if (any.code == upnp::kSuccess) {
    if (any.port > 0) return any.port;
    return std::nullopt;
  }
  if (any.code != 401) return std::nullopt;  // 401: the gateway lacks the action
  std::random_device random;
  std::uniform_int_distribution<int> ports(20000, 60000);
  // Each try draws a new port from 20000 to 60000, both included, so a port that is already taken
  // costs just one attempt.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto external = static_cast<std::uint16_t>(ports(random));
    if (upnp::run_here(upnp::add_port_mapping(gateway, external, local.port(), client, description,
                                              lease, until)) == upnp::kSuccess)
      return external;
  }
  return std::nullopt;
}

// Asks again for the same external port and the same listener with a full lease of 600 seconds,
// which extends the existing mapping.
bool renew_mapping(const Gateway& gateway, std::uint16_t external_port, const tcp::endpoint& local,
                   const std::string& description) {
  const auto until = upnp::Clock::now() + base::paced(multiplayer::p2p::kRenewal);
  return upnp::run_here(upnp::add_port_mapping(
             gateway, external_port, local.port(), local.address().to_string(), description,
             lease_text(multiplayer::p2p::kLease), until)) == upnp::kSuccess;
}

asio::awaitable<void> remove_mapping(std::unique_ptr<Mapping> mapping) {
  if (!mapping) co_return;
  // Cleared before the wait, so that the destructor doesn't ask for a second removal when this
  // frame ends, even if the first one ran past its limit.
  mapping->active = false;
  auto work = [gateway = mapping->gateway, port = mapping->external_port] {
    return delete_mapping(gateway, port);
  };
  (void)co_await base::blocking_within(std::move(work), base::paced(multiplayer::p2p::kRemoval));
}

// Two digits for each byte, high half first: 0xa7 becomes "a7". The 32 bytes host() asks for make
// the 64 digits that key() takes.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// The dashes go first, so the twelve characters are all hexadecimal digits: "3f2b8c1e-9a47-..."
// gives "Kestrove-3f2b8c1e9a47".
std::string mapping_description() {
  std::string id = base::new_uuid_v4();
  std::erase(id, '-');
  return "Kestrove-" + id.substr(0, 12);
}

bool cancelled(const HostRequest& request) {
  return request.cancel && request.cancel->load();
}

// Serves one joiner from the handshake to the last byte. The permit stays taken for all of that
// time, so joiners still in the handshake count against the limit too.
asio::awaitable<void> host_connection(tcp::socket joiner,
                                      [[maybe_unused]] base::AsyncSemaphore::Permit permit,
                                      std::shared_ptr<base::AsyncSemaphore> permits, Key key,
                                      std::uint16_t game_port) {
  (void)permits;  // outlives `permit`
  if (!co_await authenticate(joiner, key, true)) co_return;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket game(executor);
  asio::steady_timer limit(executor, base::paced(multiplayer::p2p::kGameConnect));
  auto reached = co_await (
      game.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), game_port), kNoThrow) ||
      limit.async_wait(kNoThrow));
  // Index 1 means the timer won; otherwise the connect finished and its error code decides. Both
  // failures return without the ready byte, and the joiner's connection closes.
  if (reached.index() == 1 || std::get<0>(std::get<0>(reached))) co_return;
  // Sent only once the game has accepted, because it tells the joiner that the game is reachable,
  // and before pipe(), so that it comes ahead of all game data.
  const unsigned char ready = kGameReady;
  auto [error, written] = co_await asio::async_write(joiner, asio::buffer(&ready, 1), kNoThrow);
  if (error) co_return;
  co_await pipe(joiner, game);
}

// Besides a stop, the loop ends on expiry, a finished session, a failed renewal or an accept
// error. All of these leave by `break`, so that the cleanup after the loop runs.
asio::awaitable<void> host_loop(tcp::acceptor listener, std::unique_ptr<Mapping> mapping, Key key,
                                std::shared_ptr<base::AsyncSemaphore> permits,
                                std::shared_ptr<base::RunningLink> link, HostRequest request,
                                std::uint64_t expires) {
  auto executor = co_await asio::this_coro::executor;
  auto connections = std::make_shared<base::StopSignal>(executor);
  base::OnTaskEnd end{[&] {
    connections->stop();
    link->ended();
  }};
  // Already expired, so expiry and the session's end are checked on starting and not a full tick
  // later.
  asio::steady_timer tick(executor, asio::steady_timer::clock_type::now());
  auto last_mapping = std::chrono::steady_clock::now();
  for (;;) {
    // The stop signal is one of the sources, so that the loop ends itself
    // and removes its mapping within the handle's shutdown.
    auto outcome = co_await (listener.async_accept(kNoThrow) || tick.async_wait(kNoThrow) ||
                             link->stop->wait());
    if (outcome.index() == 2) break;
    if (outcome.index() == 1) {
      // Counted from the previous expiry and not from now, so a slow renewal doesn't shift the
      // later ticks.
      tick.expires_at(tick.expiry() + base::paced(multiplayer::p2p::kTick));
      if (relay::now() >= expires) break;
      if (request.finished && request.finished->load()) break;
      if (std::chrono::steady_clock::now() - last_mapping >=
          base::paced(multiplayer::p2p::kRenewEvery)) {
        if (mapping) {
          // Copies: the work may outlive its limit, and the mapping with it.
          auto work = [gateway = mapping->gateway, port = mapping->external_port,
                       local = mapping->local, description = mapping->description] {
            return renew_mapping(gateway, port, local, description);
          };
          auto renewed = co_await base::blocking_within(std::move(work),
                                                        base::paced(multiplayer::p2p::kRenewal));
          // Empty when the limit passed, false when the gateway didn't confirm. The public port
          // can't be relied on any more, so hosting ends.
          if (!renewed || !*renewed) break;
        }
        last_mapping = std::chrono::steady_clock::now();
      }
      continue;
    }
    auto [error, joiner] = std::move(std::get<0>(outcome));
    if (error) break;
    // Doesn't wait for a free place, since waiting here would hold up the renewals and the stop
    // signal.
    auto permit = permits->try_acquire();
    if (!permit.owns()) continue;  // closed as `joiner` goes
    base::spawn_until_stopped(
        executor,
        host_connection(std::move(joiner), std::move(permit), permits, key, request.game_port),
        connections);
  }
  // Set before the removal, which can take seconds, so that the link doesn't read as alive
  // meanwhile.
  link->alive = false;
  connections->stop();
  co_await remove_mapping(std::move(mapping));
}

// How a host lets joiners in: a mapping on the gateway, first, then a public
// IPv6 address ("auto"); only the one or only the other.
enum class Method { automatic, upnp, ipv6 };

std::optional<Method> method_of(std::string_view name) {
  if (name == "auto") return Method::automatic;
  if (name == "upnp") return Method::upnp;
  if (name == "ipv6") return Method::ipv6;
  return std::nullopt;
}

// Where joiners reach the host, and the mapping that lets them, if any.
struct Entrance {
  tcp::acceptor listener;
  std::unique_ptr<Mapping> mapping;
  asio::ip::address public_address;
  std::uint16_t public_port = 0;
};

// A listener on the LAN address that routes to the gateway, mapped on the
// gateway's public address. No entrance, with `reason` saying why, when the
// gateway is missing, behind another one or refuses the mapping.
asio::awaitable<Result<std::optional<Entrance>>> through_gateway(base::RunningLink& link,
                                                                 const HostRequest& request,
                                                                 std::string& reason) {
  // An empty result lets "auto" go on to IPv6, while an error ends host() at once. Without a
  // gateway `reason` keeps the text the caller put there.
  const Discovery found = co_await discover();
  if (!found.gateway || !found.external) co_return std::nullopt;
  if (!public_ip(*found.external)) {
    reason = kReasonInnerGateway;
    co_return std::nullopt;
  }
  const auto gateway_ip = gateway_address(*found.gateway);
  asio::io_context probe;
  udp::socket route(probe);
  boost::system::error_code error;
  route.open(udp::v4(), error);
  if (!error) route.bind(udp::endpoint(asio::ip::address_v4::any(), 0), error);
  if (error) co_return refuse(kNoLanSocket);
  if (!gateway_ip) co_return refuse(kNoLanRoute);
  // Connecting a UDP socket sends nothing. It makes the system choose a route to the gateway, and
  // the socket's local address is then the LAN address the gateway can forward to.
  route.connect(udp::endpoint(*gateway_ip, 1900), error);
  if (error) co_return refuse(kNoLanRoute);
  const auto lan = route.local_endpoint(error);
  if (error || lan.address().is_unspecified()) co_return refuse(kNoLanAddress);

  tcp::acceptor mapped(link.executor);
  // Listens before the mapping is requested, because the request has to name the internal port.
  // Port 0 lets the system pick one.
  if (net::listen_on(mapped, {lan.address(), 0})) co_return refuse(kNoListener);
  const tcp::endpoint bound = mapped.local_endpoint(error);
  if (error) co_return refuse(kNoListenerPort);
  const std::string description = mapping_description();
  if (cancelled(request)) co_return refuse(kHostingCancelled);

  const Gateway gateway = *found.gateway;
  auto work = [gateway, bound, description] {
    return add_any_mapping(gateway, bound, description);
  };
  // A mapping granted after its limit passed is nobody's: remove it.
  std::function<void(std::optional<std::uint16_t>&)> late =
      [gateway](std::optional<std::uint16_t>& port) {
        if (port) (void)delete_mapping(gateway, *port);
      };
  // The outer result is empty when the limit passed, the inner one when the gateway granted no
  // port; both are reported as a refused mapping.
  auto granted = co_await base::blocking_within(std::move(work),
                                                base::paced(multiplayer::p2p::kMapping), late);
  if (!granted || !*granted) {
    reason = kReasonMappingRefused;
    co_return std::nullopt;
  }
  co_return Entrance{.listener = std::move(mapped),
                     .mapping = std::make_unique<Mapping>(gateway, **granted, bound, description),
                     .public_address = *found.external,
                     .public_port = **granted};
}

// A listener on the first public IPv6 address of this machine that takes
// one (with "ipv6" and a chosen address, only that one); none without.
Result<std::optional<Entrance>> on_public_ipv6(base::RunningLink& link, const HostRequest& request,
                                               Method method) {
  std::vector<asio::ip::address> candidates;
  for (const auto& address : interfaces())
    if (address.is_v6() && public_ip(address)) candidates.push_back(address);
  // The choice only filters the detected addresses. Text that is no address is an error, while a
  // valid address this machine lacks leaves no candidates and so no entrance.
  if (method == Method::ipv6 && request.ipv6 && !request.ipv6->empty()) {
    boost::system::error_code error;
    const auto chosen = asio::ip::make_address(*request.ipv6, error);
    if (error) return refuse(kBadChosenIpv6);
    std::erase_if(candidates, [&](const auto& address) { return address != chosen; });
  }
  for (const auto& address : candidates) {
    tcp::acceptor open(link.executor);
    if (net::listen_on(open, {address, 0}, true)) continue;
    boost::system::error_code error;
    const tcp::endpoint bound = open.local_endpoint(error);
    if (error) return refuse(kNoPublicAddress);
    return Entrance{.listener = std::move(open),
                    .mapping = nullptr,
                    .public_address = bound.address(),
                    .public_port = bound.port()};
  }
  return std::nullopt;
}

}  // namespace

std::string no_entrance_sentence(std::string_view reason) {
  return "无法建立点对点入口：" + std::string(reason) +
         "，且没有可用的公网 IPv6。请使用已有组网手动直连或调整网络。没有使用中继。";
}

// Four places more than players, up to 24: 8 players give 12, and 20 or more give 24. Zero is
// treated like one player.
std::size_t host_permits(std::uint32_t max_players) {
  if (max_players == 0) return 5;
  if (max_players > 20) return 24;
  return max_players + 4;
}

asio::awaitable<Result<Running>> host(HostRequest request) {
  const std::optional<Method> method = method_of(request.method);
  if (!method) co_return refuse(kBadMethod);
  auto link =
      std::make_shared<base::RunningLink>(asio::make_strand(co_await asio::this_coro::executor));
  // Also what the player reads when "ipv6" finds no address, as that path doesn't change it.
  std::string reason(kReasonNoGateway);
  std::optional<Entrance> entrance;
  if (*method != Method::ipv6) {
    auto mapped = co_await through_gateway(*link, request, reason);
    if (!mapped) co_return std::unexpected(std::move(mapped).error());
    entrance = std::move(*mapped);
  }
  if (!entrance && *method != Method::upnp) {
    auto open = on_public_ipv6(*link, request, *method);
    if (!open) co_return std::unexpected(std::move(open).error());
    entrance = std::move(*open);
  }

  if (!entrance) co_return fail(no_entrance_sentence(reason));
  // These names refer into `entrance`, so a return before the moves below still drops the mapping
  // here.
  auto& [listener, mapping, public_address, public_port] = *entrance;
  // The mapping, if any, goes with this frame and is removed.
  if (cancelled(request)) co_return refuse(kHostingCancelled);

  // Eight hours from now. The invitation and the loop share this moment, so the loop stops at its
  // first tick after the invitation expires.
  const std::uint64_t expires = relay::now() + multiplayer::p2p::kValiditySeconds;
  Invite invite{1,           "p2p",          "",
                "",          random_hex(32), public_address.to_string(),
                public_port, expires,        request.version};
  KS_CO_TRY_ASSIGN(const Key shared_key, key(invite.token));
  auto permits = std::make_shared<base::AsyncSemaphore>(host_permits(request.max_players));
  // The loop takes over listener, mapping and request here, so the invitation and the permit count
  // have to be made from the request before this call.
  base::spawn_owned(link->executor, host_loop(std::move(listener), std::move(mapping), shared_key,
                                              permits, link, std::move(request), expires));
  co_return Running(std::move(invite), std::move(link));
}

}  // namespace multiplayer::p2p
