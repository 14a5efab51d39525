/*
 * Carries game connections through a WebSocket relay, for the hosting and the joining side. host
 * creates a room over a control connection and returns the invitation, while control_loop keeps
 * that connection open and starts one guest_data for each admitted "connect" message. join checks
 * the invitation once, opens a loopback port and leaves accept_loop to start one joiner_data for
 * each game connection. Both data tasks open a relay connection of their own, introduce themselves
 * with a text message and end in pipe, which copies bytes both ways. A semaphore caps the data
 * tasks of a link, and a stop signal ends them with it.
 */
#include "relay/relay_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <vector>

#include "core/base/async_semaphore.h"
#include "core/base/json.h"
#include "core/base/pacing.h"
#include "core/base/race.h"
#include "core/base/stop_signal.h"
#include "core/base/strict_json.h"
#include "core/net/listening.h"
#include "relay/clock.h"
#include "relay/websocket.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ConnectionPtr = std::unique_ptr<Connection>;

// Makes asio operations return their error code in a tuple instead of throwing, so a closed socket
// or a cancelled timer is an ordinary way out of a loop.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::unexpected<std::string> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

// Opens a relay connection, checking the endpoint rule before anything touches the network. The
// endpoint is taken by value so that it stays alive across the suspensions.
asio::awaitable<Result<ConnectionPtr>> connect(std::string endpoint) {
  KS_CO_TRY(validate_endpoint(endpoint));
  const auto address = address_of(endpoint);
  if (!address) co_return refuse(kOpenFailed);
  ConnectionPtr connection;
  // The time limit reports only whether open finished in time, so the connection comes back
  // through the out parameter. It is still null if open finished but failed, which is why two
  // checks follow.
  const bool in_time = co_await base::within(base::paced(relay::kOpen), open(*address, connection));
  if (!in_time) co_return refuse(kOpenTimedOut);
  if (!connection) co_return refuse(kOpenFailed);
  co_return connection;
}

// Sends `message` as one compact text message.
asio::awaitable<Result<>> text(Connection& connection, const json::value& message) {
  // Kept in a named local so the bytes stay alive until the send completes.
  const std::string body = json::compact(message);
  const bool sent = co_await connection.send(body, true);
  if (!sent) co_return refuse(kSendFailed);
  co_return Result<>{};
}

// Stores the result through a reference because the race in first reports only which side
// finished.
asio::awaitable<void> read_into(Connection& connection, Received& received) {
  received = co_await connection.read();
}

// Discards the timer's error code, so running out and being cancelled both finish this task in the
// same way.
asio::awaitable<void> expiry(asio::steady_timer& timer) {
  co_await timer.async_wait(kNoThrow);
}

// The next message, which must be a JSON text that is not an error: the
// outcome of reading the first message, shared by the host's create and the
// joiner's check and join.
asio::awaitable<Result<json::value>> first(Connection& connection) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, base::paced(relay::kFirstReply));
  bool saw_ping = false;
  // A ping is a message too: a relay that pings before it answers does not
  // speak this protocol.
  connection.on_control([&](Control kind) {
    if (kind != Control::ping) return;
    saw_ping = true;
    // Wakes the race at once, instead of letting a relay that has already failed use up the rest
    // of the 15 seconds.
    deadline.cancel();
  });
  Received received;
  // The result is the position of the task that finished first: 0 for the read, 1 for the
  // deadline.
  const int ended = co_await base::race(read_into(connection, received), expiry(deadline));
  // The callback refers to locals of this coroutine, and the connection lives on after it returns,
  // so it must be removed before any exit.
  connection.on_control({});
  // Must come before the deadline check: a ping cancels the timer, so the race can end as 1 and
  // would be reported as no reply.
  if (saw_ping) co_return refuse(kIncompatible);
  if (ended == 1) co_return refuse(kNoReply);
  if (received.outcome == Read::closed) co_return refuse(kRelayClosed);
  if (received.outcome != Read::message) co_return refuse(kReplyBroken);
  if (!received.text) co_return refuse(kIncompatible);
  // Checked before parsing, so an oversized reply is never handed to the parser.
  if (received.message.size() > relay::kReplyBytes) co_return refuse(kReplyTooLarge);
  auto parsed = base::parse_tolerant(received.message);
  if (!parsed) co_return refuse(kReplyNotJson);
  if (json::text_member(*parsed, "type") == "error") {
    // The relay's own wording is passed on when it is text. If it is missing or of another type,
    // the general refusal is used.
    if (auto message = json::text_member(*parsed, "message")) co_return fail(std::string(*message));
    co_return refuse(kRefused);
  }
  co_return std::move(*parsed);
}

// Shared by the two directions of one pipe. Whichever ends first sets stopping and does the
// shutdown, and the other sees the flag and leaves quietly.
struct PipeEnd {
  bool stopping = false;
};

// Messages from the relay to the game until either side ends.
asio::awaitable<void> relay_to_game(Connection& relay, tcp::socket& game, PipeEnd& end) {
  for (;;) {
    const Received received = co_await relay.read();
    // Game bytes travel only as binary, so a text message ends the pipe just as a close or a
    // broken read does.
    if (received.outcome != Read::message || received.text) break;
    // Writes the whole message before the next read, which keeps the bytes in order and makes a
    // slow game hold back reading from the relay.
    auto [write_error, written] = co_await asio::async_write(
        game, asio::buffer(received.message.data(), received.message.size()), kNoThrow);
    if (write_error) break;
  }
  if (end.stopping) co_return;
  // Set before the shutdown and the awaited close, so the other direction finds it when either of
  // them wakes it.
  end.stopping = true;
  boost::system::error_code ignored;
  game.shutdown(tcp::socket::shutdown_send, ignored);
  // The other direction may be waiting for the game: it must stop too.
  game.cancel(ignored);
  co_await relay.close();
}

// Reads from the game, each sent at once as one binary message.
asio::awaitable<void> game_to_relay(Connection& relay, tcp::socket& game, PipeEnd& end) {
  // Caps one message at 32768 bytes, half of kMessageBytes.
  std::vector<char> buffer(relay::kPipeBufferBytes);
  while (!end.stopping) {
    auto [read_error, size] = co_await game.async_read_some(asio::buffer(buffer), kNoThrow);
    // stopping is tested again because the other direction may have ended while this read was
    // waiting.
    if (read_error || size == 0 || end.stopping) break;
    const std::string_view bytes(buffer.data(), size);
    const bool sent = co_await relay.send(bytes, false);
    if (!sent) break;
  }
  if (end.stopping) co_return;
  end.stopping = true;
  boost::system::error_code ignored;
  game.shutdown(tcp::socket::shutdown_send, ignored);
  // The close handshake also ends the other direction's pending read.
  co_await relay.close();
}

// Carries bytes both ways until either side ends, then closes both.
asio::awaitable<void> pipe(Connection& relay, tcp::socket& game) {
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm, so small game packets are not held back to be merged. A failure
  // costs only latency and is ignored.
  game.set_option(tcp::no_delay(true), ignored);
  PipeEnd end;
  co_await base::both(relay_to_game(relay, game, end), game_to_relay(relay, game, end));
}

}  // namespace

namespace {

// Serves one arriving guest. Any failure simply ends the task and its connections, leaving the
// control link and other guests alone. The permit is held by value for as long as the task exists.
asio::awaitable<void> guest_data(std::string endpoint, json::value connect_message,
                                 std::uint16_t port, base::AsyncSemaphore::Permit permit,
                                 std::shared_ptr<base::AsyncSemaphore> permits) {
  (void)permits;  // outlives `permit`, which gives back to it
  auto relay = co_await connect(endpoint);
  if (!relay) co_return;
  const json::value* id = json::member(connect_message, "id");
  const json::value* key = json::member(connect_message, "key");
  json::object fields;
  // A missing id or key is sent back as JSON null rather than dropping the guest: a message with
  // only the key k1 is answered with id null and key k1.
  fields["id"] = id ? *id : json::value(nullptr);
  fields["key"] = key ? *key : json::value(nullptr);
  fields["type"] = "host_data";
  const json::value hello = std::move(fields);
  if (!co_await text(**relay, hello)) co_return;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket game(executor);
  // The game is contacted only after the relay has taken the hello, so a guest whose relay
  // connection fails never shows up on the game's port.
  auto [error] =
      co_await game.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
  if (error) co_return;
  co_await pipe(**relay, game);
}

// Pings at once and then every interval. It returns only when a ping cannot be sent, which
// control_loop takes as the end of the link.
asio::awaitable<void> ping_every_interval(Connection& control) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (!co_await control.ping()) co_return;
    timer.expires_after(base::paced(relay::kHostPing));
    co_await timer.async_wait(kNoThrow);
  }
}

asio::awaitable<void> read_control(Connection& control, const std::string& endpoint,
                                   std::uint16_t port,
                                   std::shared_ptr<base::AsyncSemaphore> permits,
                                   std::shared_ptr<base::StopSignal> guests) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const Received received = co_await control.read();
    // Returning from here ends the whole link, so a closed connection, a binary message,
    // unreadable JSON and an "error" message are all fatal. Other unknown types are merely
    // skipped.
    if (received.outcome != Read::message || !received.text) co_return;
    auto message = base::parse_tolerant(received.message);
    if (!message) co_return;
    const auto type = json::text_member(*message, "type");
    if (type == "error") co_return;
    if (type != "connect") continue;
    // A guest beyond the permits is dropped: the game's port sees at most
    // this many connections from the relay at once.
    auto permit = permits->try_acquire();
    if (!permit.owns()) continue;
    // The permit moves into the guest's task, so its slot stays taken until that task is gone.
    base::spawn_until_stopped(
        executor, guest_data(endpoint, std::move(*message), port, std::move(permit), permits),
        guests);
  }
}

asio::awaitable<void> control_loop(ConnectionPtr control, std::string endpoint, std::uint16_t port,
                                   std::shared_ptr<base::AsyncSemaphore> permits,
                                   std::shared_ptr<base::RunningLink> link) {
  auto executor = co_await asio::this_coro::executor;
  auto guests = std::make_shared<base::StopSignal>(executor);
  // guests->stop() is also called after the race, so it must bear being called twice.
  base::OnTaskEnd end{[&] {
    guests->stop();
    link->ended();
  }};
  // Reading and pinging stand or fall together: whichever ends first, the link is over.
  co_await base::race(read_control(*control, endpoint, port, permits, guests),
                      ping_every_interval(*control));
  // Guests are stopped and alive is cleared before the close, because the close waits on the relay
  // and the link should not look alive meanwhile.
  guests->stop();
  link->alive = false;
  co_await control->close();
}

// Serves one connection to the local entrance. The task owns the socket, so every early return
// closes it and the player sees the connection end.
asio::awaitable<void> joiner_data(Invite invite, tcp::socket game,
                                  base::AsyncSemaphore::Permit permit,
                                  std::shared_ptr<base::AsyncSemaphore> permits) {
  (void)permits;  // outlives `permit`
  auto relay = co_await connect(invite.endpoint);
  if (!relay) co_return;
  const json::value hello = {{"room", invite.room}, {"token", invite.token}, {"type", "join"}};
  if (!co_await text(**relay, hello)) co_return;
  // Nothing is read from the game until the relay has answered the join. Any JSON reply that is
  // not an error counts as acceptance.
  if (!co_await first(**relay)) co_return;
  co_await pipe(**relay, game);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, Invite invite,
                                  std::shared_ptr<base::AsyncSemaphore> permits,
                                  std::shared_ptr<base::RunningLink> link) {
  auto executor = co_await asio::this_coro::executor;
  auto guests = std::make_shared<base::StopSignal>(executor);
  base::OnTaskEnd end{[&] {
    guests->stop();
    link->ended();
  }};
  // Captures this frame's invite by reference, which holds because accept_each is awaited here.
  // The last valid second counts: with expires at 1000, a clock of 1000 passes and 1001 does not.
  std::function<bool()> unexpired = [&] { return now() <= invite.expires; };
  std::function<void(tcp::socket)> accepted = [&](tcp::socket game) {
    auto permit = permits->try_acquire();
    if (!permit.owns()) return;  // the connection closes as `game` goes
    base::spawn_until_stopped(
        executor, joiner_data(invite, std::move(game), std::move(permit), permits), guests);
  };
  co_await net::accept_each(listener, base::paced(relay::kJoinExpiryCheck), std::move(unexpired),
                            std::move(accepted));
}

}  // namespace

asio::awaitable<Result<Running>> host(std::string endpoint, std::string version, std::uint16_t port,
                                      std::uint32_t max_players) {
  // Allows 1 to kMaxPlayers (20) players and any port but 0, and refuses before a connection is
  // opened.
  if (port == 0 || max_players == 0 || max_players > relay::kMaxPlayers)
    co_return refuse(kBadHostArguments);
  // A strand runs the link's handlers one at a time, even when several threads drive the
  // io_context.
  auto link =
      std::make_shared<base::RunningLink>(asio::make_strand(co_await asio::this_coro::executor));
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

  // host and port stay empty because joiners go through the relay, so the code does not reveal the
  // game's local port. The endpoint is copied here, before it is moved into control_loop.
  Invite invite{1,  "relay", endpoint, std::string(*room), std::string(*token),
                "", 0,       *expires, std::move(version)};
  // With 5 players this gives 5 + 4 = 9 connections at once.
  auto permits = std::make_shared<base::AsyncSemaphore>(max_players + relay::kSpareConnections);
  base::spawn_until_stopped(
      link->executor, control_loop(std::move(control), std::move(endpoint), port, permits, link),
      link->stop);
  co_return Running(std::move(invite), std::move(link));
}

asio::awaitable<Result<Joined>> join(Invite invite) {
  if (invite.mode != "relay") co_return refuse(kNotRelayCode);
  auto link =
      std::make_shared<base::RunningLink>(asio::make_strand(co_await asio::this_coro::executor));
  {
    // A trial connection, closed again before the entrance opens. A dead or refused invitation
    // thus fails here with a sentence, instead of showing up later as game connections that just
    // close.
    KS_CO_TRY_ASSIGN(ConnectionPtr check, co_await connect(invite.endpoint));
    const json::value hello = {{"room", invite.room}, {"token", invite.token}, {"type", "check"}};
    KS_CO_TRY(co_await text(*check, hello));
    KS_CO_TRY(co_await first(*check));
    co_await check->close();
  }
  tcp::acceptor listener(link->executor);
  // Port 0 lets the system pick a free port, and the loopback address keeps the entrance reachable
  // from this machine only.
  if (net::listen_on(listener, {asio::ip::address_v4::loopback(), 0}))
    co_return refuse(kNoEntrance);
  boost::system::error_code error;
  // The port the system chose must be read before the listener is moved into its task.
  const tcp::endpoint bound = listener.local_endpoint(error);
  if (error) co_return refuse(kNoEntrancePort);

  auto permits = std::make_shared<base::AsyncSemaphore>(relay::kSpareConnections);
  std::string address = "127.0.0.1:" + std::to_string(bound.port());
  // Passes a copy of invite, since the original is moved into the returned handle afterwards.
  base::spawn_until_stopped(link->executor, accept_loop(std::move(listener), invite, permits, link),
                            link->stop);
  co_return Joined{std::move(address), Running(std::move(invite), std::move(link))};
}

}  // namespace relay
