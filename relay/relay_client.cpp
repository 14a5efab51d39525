#include "relay/relay_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/base/async_semaphore.h"
#include "core/base/pacing.h"
#include "core/base/stop_signal.h"
#include "core/base/strict_json.h"
#include "relay/clock.h"

#ifdef KESTROVE_TESTING
#include "core/net/test_endpoints.h"
#endif

namespace relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

struct Url {
  bool secure = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

// The endpoint has passed validate_endpoint(): "wss://..." or a local "ws://".
std::optional<Url> parse_url(std::string_view endpoint) {
  Url url;
  url.secure = endpoint.starts_with("wss://");
  std::string_view rest = endpoint.substr(url.secure ? 6 : 5);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  url.host = std::string(host);
  url.port = port.empty() ? (url.secure ? "443" : "80") : std::string(port);
  return url;
}

struct Target {
  std::string host;
  std::string port;
  std::string ca_file;
};

// Where the TCP connection really goes: the endpoint itself, or in a test
// build the loopback server that the endpoint map names for it (with the
// test CA trusted beside the system's), as for every other connection.
Target target_of(const Url& url) {
  Target target{url.host, url.port, {}};
#ifdef KESTROVE_TESTING
  if (auto endpoints = net::current()) {
    target.ca_file = endpoints->ca_file;
    for (const std::string& entry : endpoints->connect_to) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        const std::size_t colon = entry.find(':', start);
        if (colon == std::string::npos) break;
        parts.push_back(entry.substr(start, colon - start));
        start = colon + 1;
      }
      if (parts.size() != 3) continue;
      parts.push_back(entry.substr(start));
      if ((!parts[0].empty() && parts[0] != url.host) ||
          (!parts[1].empty() && parts[1] != url.port))
        continue;
      if (!parts[2].empty()) target.host = parts[2];
      if (!parts[3].empty()) target.port = parts[3];
      break;
    }
  }
#endif
  return target;
}

template <class Stream>
void configure(Stream& ws) {
  ws.read_message_max(relay::kMessageBytes);
  // One frame per message, written at once: the game's small packets must
  // not wait in a buffer.
  ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = relay::kOpen;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

}  // namespace

class Connection {
 public:
  // The TLS settings must outlive the stream that uses them.
  std::shared_ptr<asio::ssl::context> tls;
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> stream;

  template <class F>
  decltype(auto) with(F&& f) {
    return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, stream);
  }
};

void ConnectionDeleter::operator()(Connection* connection) const {
  delete connection;
}

namespace {

// The TLS client settings for a trust set, shared by every connection while
// any uses them: each context holds its own copy of the system's trust store,
// about a megabyte, and a host or joiner opens a connection per game
// connection. A context is safe to share once it is set up.
std::shared_ptr<asio::ssl::context> client_tls(const std::string& ca_file) {
  static std::mutex mutex;
  static auto& shared = *new std::map<std::string, std::weak_ptr<asio::ssl::context>>();
  std::lock_guard lock(mutex);
  std::weak_ptr<asio::ssl::context>& entry = shared[ca_file];
  if (auto kept = entry.lock()) return kept;
  auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code trust_error;
  made->set_default_verify_paths(trust_error);
  if (!ca_file.empty()) made->load_verify_file(ca_file, trust_error);
  made->set_verify_mode(asio::ssl::verify_peer);
  entry = made;
  return made;
}

asio::awaitable<bool> open_stream(Connection& connection, const Url& url, const Target& target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, addresses] =
      co_await resolver.async_resolve(target.host, target.port, kNoThrow);
  if (resolve_error) co_return false;

  if (!url.secure) {
    auto ws = std::make_unique<Plain>(executor);
    auto [connect_error, _] =
        co_await beast::get_lowest_layer(*ws).async_connect(addresses, kNoThrow);
    if (connect_error) co_return false;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);
    configure(*ws);
    auto [handshake_error] = co_await ws->async_handshake(url.host_header, url.path, kNoThrow);
    if (handshake_error) co_return false;
    connection.stream = std::move(ws);
    co_return true;
  }

  connection.tls = client_tls(target.ca_file);
  auto ws = std::make_unique<Secure>(executor, *connection.tls);
  SSL* ssl = ws->next_layer().native_handle();
  // The name goes out for the server to choose its certificate, and the
  // certificate must carry it.
  if (!SSL_set_tlsext_host_name(ssl, url.host.c_str()) || !SSL_set1_host(ssl, url.host.c_str()))
    co_return false;
  auto [connect_error, _] =
      co_await beast::get_lowest_layer(*ws).async_connect(addresses, kNoThrow);
  if (connect_error) co_return false;
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);
  auto [tls_error] =
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (tls_error) co_return false;
  configure(*ws);
  auto [handshake_error] = co_await ws->async_handshake(url.host_header, url.path, kNoThrow);
  if (handshake_error) co_return false;
  connection.stream = std::move(ws);
  co_return true;
}

// The outcome of reading the first message, shared by the host's create
// and the joiner's check and join.
template <class Stream>
asio::awaitable<Result<json::value>> first_of(Stream& ws) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, base::paced(relay::kFirstReply));
  asio::steady_timer pinged(executor, asio::steady_timer::time_point::max());
  bool saw_ping = false;
  // A ping is a message too: a relay that pings before it answers does not
  // speak this protocol.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      saw_ping = true;
      pinged.cancel();
    }
  });
  beast::flat_buffer buffer;
  auto outcome = co_await (ws.async_read(buffer, kNoThrow) || deadline.async_wait(kNoThrow) ||
                           pinged.async_wait(kNoThrow));
  ws.control_callback();
  if (outcome.index() == 1) co_return refuse(kNoReply);
  if (outcome.index() == 2 || saw_ping) co_return refuse(kIncompatible);
  const auto [error, size] = std::get<0>(outcome);
  if (error == websocket::error::closed || error == asio::error::eof)
    co_return refuse(kRelayClosed);
  if (error) co_return refuse(kReplyBroken);
  if (!ws.got_text()) co_return refuse(kIncompatible);
  if (size > relay::kReplyBytes) co_return refuse(kReplyTooLarge);
  auto parsed = base::parse_tolerant(beast::buffers_to_string(buffer.data()));
  if (!parsed) co_return refuse(kReplyNotJson);
  if (json::text_member(*parsed, "type") == "error") {
    if (auto message = json::text_member(*parsed, "message")) co_return fail(std::string(*message));
    co_return refuse(kRefused);
  }
  co_return std::move(*parsed);
}

template <class Stream>
asio::awaitable<void> close_quietly(Stream& ws) {
  co_await ws.async_close(websocket::close_code::normal, kNoThrow);
}

struct PipeEnd {
  bool stopping = false;
};

// Messages from the relay to the game until either side ends.
template <class Stream>
asio::awaitable<void> relay_to_game(Stream& ws, tcp::socket& game, PipeEnd& end) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [read_error, size] = co_await ws.async_read(buffer, kNoThrow);
    if (read_error || !ws.got_binary()) break;
    auto [write_error, written] = co_await asio::async_write(game, buffer.data(), kNoThrow);
    if (write_error) break;
  }
  if (end.stopping) co_return;
  end.stopping = true;
  boost::system::error_code ignored;
  game.shutdown(tcp::socket::shutdown_send, ignored);
  // The other direction may be waiting for the game: it must stop too.
  game.cancel(ignored);
  co_await close_quietly(ws);
}

// Reads from the game, each sent at once as one binary message.
template <class Stream>
asio::awaitable<void> game_to_relay(Stream& ws, tcp::socket& game, PipeEnd& end) {
  std::vector<char> buffer(relay::kPipeBufferBytes);
  ws.binary(true);
  while (!end.stopping) {
    auto [read_error, size] = co_await game.async_read_some(asio::buffer(buffer), kNoThrow);
    if (read_error || size == 0 || end.stopping) break;
    auto [write_error, written] =
        co_await ws.async_write(asio::buffer(buffer.data(), size), kNoThrow);
    if (write_error) break;
  }
  if (end.stopping) co_return;
  end.stopping = true;
  boost::system::error_code ignored;
  game.shutdown(tcp::socket::shutdown_send, ignored);
  // The close handshake also ends the other direction's pending read.
  co_await close_quietly(ws);
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> connect(std::string endpoint) {
  KS_CO_TRY(validate_endpoint(endpoint));
  const auto url = parse_url(endpoint);
  if (!url) co_return refuse(kOpenFailed);
  const Target target = target_of(*url);
  ConnectionPtr connection(new Connection);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, base::paced(relay::kOpen));
  auto outcome = co_await (open_stream(*connection, *url, target) || deadline.async_wait(kNoThrow));
  if (outcome.index() == 1) co_return refuse(kOpenTimedOut);
  if (!std::get<0>(outcome)) co_return refuse(kOpenFailed);
  co_return connection;
}

asio::awaitable<Result<>> text(Connection& connection, const json::value& message) {
  const std::string body = json::compact(message);
  auto [error, written] = co_await connection.with([&](auto& ws) {
    ws.text(true);
    return ws.async_write(asio::buffer(body), kNoThrow);
  });
  if (error) co_return refuse(kSendFailed);
  co_return Result<>{};
}

asio::awaitable<Result<json::value>> first(Connection& connection) {
  co_return co_await connection.with([](auto& ws) { return first_of(ws); });
}

asio::awaitable<void> pipe(Connection& connection, tcp::socket& game) {
  boost::system::error_code ignored;
  game.set_option(tcp::no_delay(true), ignored);
  PipeEnd end;
  co_await connection.with([&](auto& ws) -> asio::awaitable<void> {
    return [](auto& ws, tcp::socket& game, PipeEnd& end) -> asio::awaitable<void> {
      co_await (relay_to_game(ws, game, end) && game_to_relay(ws, game, end));
    }(ws, game, end);
  });
}

// ---- Running ----------------------------------------------------------------

struct Running::Link : base::RunningLink {
  using base::RunningLink::RunningLink;
};

Running::Running(Invite invite, std::shared_ptr<Link> link)
    : invite(std::move(invite)), handle_(std::move(link)) {}

namespace {

asio::awaitable<void> guest_data(std::string endpoint, json::value connect_message,
                                 std::uint16_t port, base::AsyncSemaphore::Permit permit,
                                 std::shared_ptr<base::AsyncSemaphore> permits) {
  (void)permits;  // outlives `permit`, which gives back to it
  auto relay = co_await connect(endpoint);
  if (!relay) co_return;
  const json::value* id = json::member(connect_message, "id");
  const json::value* key = json::member(connect_message, "key");
  json::object hello;
  hello["id"] = id ? *id : json::value(nullptr);
  hello["key"] = key ? *key : json::value(nullptr);
  hello["type"] = "host_data";
  if (!co_await text(**relay, hello)) co_return;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket game(executor);
  auto [error] =
      co_await game.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
  if (error) co_return;
  co_await pipe(**relay, game);
}

template <class Stream>
asio::awaitable<void> ping_every_interval(Stream& ws) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    auto [error] = co_await ws.async_ping({}, kNoThrow);
    if (error) co_return;
    timer.expires_after(base::paced(relay::kHostPing));
    co_await timer.async_wait(kNoThrow);
  }
}

template <class Stream>
asio::awaitable<void> read_control(Stream& ws, const std::string& endpoint, std::uint16_t port,
                                   std::shared_ptr<base::AsyncSemaphore> permits,
                                   std::shared_ptr<base::StopSignal> guests) {
  auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [error, size] = co_await ws.async_read(buffer, kNoThrow);
    if (error || !ws.got_text()) co_return;
    auto message = base::parse_tolerant(beast::buffers_to_string(buffer.data()));
    if (!message) co_return;
    const auto type = json::text_member(*message, "type");
    if (type == "error") co_return;
    if (type != "connect") continue;
    // A guest beyond the permits is dropped: the game's port sees at most
    // this many connections from the relay at once.
    auto permit = permits->try_acquire();
    if (!permit.owns()) continue;
    base::spawn_until_stopped(
        executor, guest_data(endpoint, std::move(*message), port, std::move(permit), permits),
        guests);
  }
}

asio::awaitable<void> control_loop(ConnectionPtr control, std::string endpoint, std::uint16_t port,
                                   std::shared_ptr<base::AsyncSemaphore> permits,
                                   std::shared_ptr<Running::Link> link) {
  auto executor = co_await asio::this_coro::executor;
  auto guests = std::make_shared<base::StopSignal>(executor);
  base::OnTaskEnd end{[&] {
    guests->stop();
    link->ended();
  }};
  co_await control->with([&](auto& ws) -> asio::awaitable<void> {
    return [](auto& ws, const std::string& endpoint, std::uint16_t port,
              std::shared_ptr<base::AsyncSemaphore> permits,
              std::shared_ptr<base::StopSignal> guests) -> asio::awaitable<void> {
      co_await (read_control(ws, endpoint, port, permits, guests) || ping_every_interval(ws));
    }(ws, endpoint, port, permits, guests);
  });
  guests->stop();
  link->alive = false;
  co_await control->with([](auto& ws) { return close_quietly(ws); });
}

asio::awaitable<void> joiner_data(Invite invite, tcp::socket game,
                                  base::AsyncSemaphore::Permit permit,
                                  std::shared_ptr<base::AsyncSemaphore> permits) {
  (void)permits;  // outlives `permit`
  auto relay = co_await connect(invite.endpoint);
  if (!relay) co_return;
  const json::value hello = {{"room", invite.room}, {"token", invite.token}, {"type", "join"}};
  if (!co_await text(**relay, hello)) co_return;
  if (!co_await first(**relay)) co_return;
  co_await pipe(**relay, game);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, Invite invite,
                                  std::shared_ptr<base::AsyncSemaphore> permits,
                                  std::shared_ptr<Running::Link> link) {
  auto executor = co_await asio::this_coro::executor;
  auto guests = std::make_shared<base::StopSignal>(executor);
  base::OnTaskEnd end{[&] {
    guests->stop();
    link->ended();
  }};
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(base::paced(relay::kJoinExpiryCheck));
    auto outcome = co_await (listener.async_accept(kNoThrow) || timer.async_wait(kNoThrow));
    if (outcome.index() == 1) {
      if (now() > invite.expires) break;
      continue;
    }
    auto [error, game] = std::move(std::get<0>(outcome));
    if (error) break;
    auto permit = permits->try_acquire();
    if (!permit.owns()) continue;  // the connection closes as `game` goes
    base::spawn_until_stopped(
        executor, joiner_data(invite, std::move(game), std::move(permit), permits), guests);
  }
}

}  // namespace

asio::awaitable<Result<Running>> host(std::string endpoint, std::string version, std::uint16_t port,
                                      std::uint32_t max_players) {
  if (port == 0 || max_players == 0 || max_players > relay::kMaxPlayers)
    co_return refuse(kBadHostArguments);
  auto link =
      std::make_shared<Running::Link>(asio::make_strand(co_await asio::this_coro::executor));
  KS_CO_TRY_ASSIGN(ConnectionPtr control, co_await connect(endpoint));
  const json::value create = {{"max_players", max_players}, {"type", "create"}};
  KS_CO_TRY(co_await text(*control, create));
  KS_CO_TRY_ASSIGN(json::value created, co_await first(*control));
  if (json::text_member(created, "type") != "created") co_return refuse(kIncompatible);
  const auto room = json::text_member(created, "room");
  if (!room) co_return refuse(kNoRoom);
  const auto token = json::text_member(created, "token");
  if (!token) co_return refuse(kNoToken);
  const auto expires = json::uint_member(created, "expires");
  if (!expires) co_return refuse(kNoExpiry);

  Invite invite{1,  "relay", endpoint, std::string(*room), std::string(*token),
                "", 0,       *expires, std::move(version)};
  auto permits = std::make_shared<base::AsyncSemaphore>(max_players + relay::kSpareConnections);
  base::spawn_until_stopped(
      link->executor, control_loop(std::move(control), std::move(endpoint), port, permits, link),
      link->stop);
  co_return Running(std::move(invite), std::move(link));
}

asio::awaitable<Result<Joined>> join(Invite invite) {
  if (invite.mode != "relay") co_return refuse(kNotRelayCode);
  auto link =
      std::make_shared<Running::Link>(asio::make_strand(co_await asio::this_coro::executor));
  {
    KS_CO_TRY_ASSIGN(ConnectionPtr check, co_await connect(invite.endpoint));
    const json::value hello = {{"room", invite.room}, {"token", invite.token}, {"type", "check"}};
    KS_CO_TRY(co_await text(*check, hello));
    KS_CO_TRY(co_await first(*check));
    co_await check->with([](auto& ws) { return close_quietly(ws); });
  }
  tcp::acceptor listener(link->executor);
  boost::system::error_code error;
  const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  listener.open(local.protocol(), error);
  if (!error) listener.bind(local, error);
  if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return refuse(kNoEntrance);
  const tcp::endpoint bound = listener.local_endpoint(error);
  if (error) co_return refuse(kNoEntrancePort);

  auto permits = std::make_shared<base::AsyncSemaphore>(relay::kSpareConnections);
  std::string address = "127.0.0.1:" + std::to_string(bound.port());
  base::spawn_until_stopped(link->executor, accept_loop(std::move(listener), invite, permits, link),
                            link->stop);
  co_return Joined{std::move(address), Running(std::move(invite), std::move(link))};
}

}  // namespace relay
