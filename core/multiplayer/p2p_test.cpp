/*
 * Tests the P2P transport over real loopback sockets: key parsing, the handshake and its failures,
 * the piping of game traffic, the connection limit and the expiry of an invite. TestHost plays the
 * hosting side on the loop's context, an EchoGame stands behind it as the game server, and Player
 * objects act as game clients at the address that join() returns. A joined connection goes from
 * player to local entrance to TestHost to game, and the echo takes the same way back. join() makes
 * one test connection to the game first, which the connection counts include.
 */
#include "core/multiplayer/p2p.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <set>

#include "relay/clock.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"

namespace multiplayer::p2p {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::EchoGame;
using test_support::eventually;
using test_support::Loop;
using test_support::Player;

// Sixty-four digits with the letters in both cases, so each successful handshake also covers
// mixed-case parsing.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The host's side as the hosting Part will run it: the handshake, then the
// verdict once the game is reached, then the pipe. `port` 0: a game that is
// down. `on_hello` sees each hello's 32 random bytes.
class TestHost {
 public:
  // Port 0 lets the system pick a free one. The acceptor listens before the constructor returns,
  // so port() is valid and connections can queue even before serve() first runs.
  TestHost(Loop& loop, std::uint16_t game_port)
      : acceptor_(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        game_port_(game_port) {
    asio::co_spawn(acceptor_.get_executor(), serve(), asio::detached);
  }
  ~TestHost() {
    // Posted, not called directly, so that the acceptor is closed on the loop that is also
    // accepting with it. The wait that follows lets serve() leave its loop before the members it
    // uses go away.
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    eventually([this] { return stopped_.load(); });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int refused() const { return refused_; }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [error, connection] =
          co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor ends the pending accept with an error, which is how this loop stops.
      if (error) break;
      asio::co_spawn(acceptor_.get_executor(), session(std::move(connection)), asio::detached);
    }
    stopped_ = true;
  }
  asio::awaitable<void> session(tcp::socket connection) {
    // The host's key is fixed, whatever the invite says, so an invite with another token fails the
    // handshake.
    const Key shared = *key(kToken);
    if (!co_await authenticate(connection, shared, true)) {
      ++refused_;
      co_return;
    }
    // Returning closes the connection after a good handshake but without the ready byte, which the
    // joiner reports as kNoVerdict.
    if (game_port_ == 0) co_return;
    tcp::socket game(connection.get_executor());
    auto [error] =
        co_await game.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), game_port_),
                                    asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Sent before the pipe starts, so the verdict precedes any byte from the game. The byte lives
    // in the coroutine's frame and so lasts through the write.
    const unsigned char ready = kGameReady;
    co_await asio::async_write(connection, asio::buffer(&ready, 1),
                               asio::as_tuple(asio::use_awaitable));
    co_await pipe(connection, game);
  }

  tcp::acceptor acceptor_;
  std::uint16_t game_port_;
  std::atomic<int> refused_{0};
  std::atomic<bool> stopped_{false};
};

// Valid for ten minutes, far longer than a test runs; the expiry test sets its own time.
Invite invite_for(std::uint16_t port, std::string token = kToken) {
  return {1, "p2p", "", "", std::move(token), "127.0.0.1", port, relay::now() + 600, "1.21.1"};
}

// The sentence of a connect(), or "" when it succeeded.
std::string connect_error(Loop& loop, Invite invite) {
  // The invite is a parameter and not a capture: a coroutine keeps its parameters in its own
  // frame, while captures live only as long as the lambda object.
  return loop.run([](Invite invite) -> asio::awaitable<std::string> {
    co_return test_support::error_text(co_await connect(invite));
  }(std::move(invite)));
}

TEST(P2pKey, TakesSixtyFourHexDigitsOfEitherCase) {
  EXPECT_TRUE(key(kToken));
  // Each FF pair becomes one byte, so 64 digits fill 32 bytes and index 31 is the last.
  EXPECT_EQ((*key(std::string(64, 'F')))[31], 0xff);
  // One digit short, one too many, a letter beyond f, and a string of the right length with a
  // space in it.
  for (const std::string bad : {std::string(63, 'a'), std::string(65, 'a'),
                                "g" + std::string(63, 'a'), std::string(62, 'a') + " a"})
    EXPECT_EQ(test_support::error_text(key(bad)), kBadKey) << bad;
}

TEST(P2pTransport, AGameReachesTheHostAndHalfClosesPassThrough) {
  Loop loop;
  EchoGame game;
  TestHost host(loop, game.port());
  auto joined = loop.run(join(invite_for(host.port())));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->running.alive());
  // The test connection reached the game and closed again.
  EXPECT_EQ(game.connections(), 1);

  Player player(joined->address);
  const std::string bytes = test_support::random_bytes(200'000);
  // Sent from a second thread: the echo comes back while sending goes on, and one thread doing
  // both in turn could block once the socket buffers on the way are full.
  std::thread sending([&] { player.send(bytes); });
  EXPECT_EQ(player.receive(bytes.size()), bytes);
  sending.join();
  // Whole buffers only: the last one, too, comes back before more is sent.
  const std::string whole = test_support::random_bytes(4 * kPipeBufferBytes);
  std::thread sending_whole([&] { player.send(whole); });
  EXPECT_EQ(player.receive(whole.size()), whole);
  sending_whole.join();
  // The player closes only its sending side. The end must travel to the game and back before
  // ended() is true, and the entrance itself stays open.
  player.finish_sending();
  EXPECT_TRUE(player.ended());
  EXPECT_TRUE(joined->running.alive());
  loop.run(joined->running.shutdown(kShutdown));
  EXPECT_FALSE(joined->running.alive());
}

TEST(P2pTransport, HandshakeFailuresNeverReachTheGame) {
  Loop loop;
  EchoGame game;
  TestHost host(loop, game.port());
  auto wrong = loop.run(join(invite_for(host.port(), std::string(64, '7'))));
  EXPECT_EQ(test_support::error_text(wrong), kNoVerdict);
  // Polled, because the joiner can learn of the failure before the host has counted it.
  EXPECT_TRUE(eventually([&] { return host.refused() == 1; }));
  EXPECT_EQ(game.connections(), 0);

  TestHost game_down(loop, 0);
  EXPECT_EQ(test_support::error_text(loop.run(join(invite_for(game_down.port())))), kNoVerdict);

  auto bad_key = invite_for(host.port(), std::string(63, 'a') + "g");
  EXPECT_EQ(test_support::error_text(loop.run(join(bad_key))), kBadKey);
}

TEST(P2pTransport, OtherServicesAndSilenceAreRefused) {
  Loop loop;
  // Something else that talks first.
  std::uint16_t talker_port = 0;
  const int talker = test_support::listen_on_loopback_port(talker_port);
  std::thread talking([&] {
    const int fd = ::accept(talker, nullptr, nullptr);
    // Forty bytes that do not begin with the magic. The recv after them holds the connection open
    // until the other side closes, so the refusal comes from the content and not from a hang-up.
    const std::string banner(40, 'x');
    (void)::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL);
    char c;
    (void)::recv(fd, &c, 1, 0);
    ::close(fd);
  });
  EXPECT_EQ(connect_error(loop, invite_for(talker_port)), kNotAnEntrance);
  ::shutdown(talker, SHUT_RDWR);
  // The shutdown above wakes an accept that is still waiting, so this join returns even if no
  // connection came.
  talking.join();
  ::close(talker);

  // Something that listens and says nothing.
  std::uint16_t silent_port = 0;
  // The kernel completes the connection from the listen queue without an accept, so connecting
  // succeeds and only the handshake can time out.
  const int silent = test_support::listen_on_loopback_port(silent_port);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_error(loop, invite_for(silent_port)), kHandshakeTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, multiplayer::p2p::kHandshake);
  ::close(silent);

  // Nothing at all.
  std::uint16_t closed_port = 0;
  ::close(test_support::listen_on_loopback_port(closed_port));
  // The port was bound and released a moment ago, so nothing listens there and the connection is
  // refused.
  EXPECT_EQ(test_support::error_text(loop.run(join(invite_for(closed_port)))), kUnreachable);
}

TEST(P2pTransport, TheFifthGameConnectionIsClosedAtOnce) {
  Loop loop;
  EchoGame game;
  TestHost host(loop, game.port());
  auto joined = loop.run(join(invite_for(host.port())));
  ASSERT_TRUE(joined) << joined.error();
  // The players are kept alive on purpose: one destroyed early would give its place back and the
  // fifth would be let in.
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < 4; ++i) {
    players.push_back(std::make_unique<Player>(joined->address));
    ASSERT_TRUE(players.back()->send("ping"));
    // A full round trip shows this connection is through to the game before the next one opens.
    EXPECT_EQ(players.back()->receive(4), "ping") << i;
  }
  Player fifth(joined->address);
  EXPECT_TRUE(fifth.ended());
  EXPECT_EQ(game.connections(), 5);  // the test connection and four players
}

TEST(P2pTransport, TheEntranceClosesOnceTheCodeExpires) {
  Loop loop;
  EchoGame game;
  TestHost host(loop, game.port());
  Invite invite = invite_for(host.port());
  // In whole seconds: one more than the next second leaves the join and the
  // first exchange at least a second before the code expires.
  invite.expires = relay::now() + 2;
  auto joined = loop.run(join(invite));
  ASSERT_TRUE(joined) << joined.error();
  Player player(joined->address);
  ASSERT_TRUE(player.send("ping"));
  EXPECT_EQ(player.receive(4), "ping");
  // Open connections go with the entrance.
  EXPECT_TRUE(eventually([&] { return !joined->running.alive(); }, 8s));
  EXPECT_TRUE(player.ended());
}

TEST(P2pHandshake, TheHelloCarriesTwoHundredFiftySixRandomBits) {
  Loop loop;
  // Port 0 suffices: the host sends its hello first, and the test hangs up before a verdict is
  // due.
  TestHost host(loop, 0);
  // Version-4 UUIDs would fix the version nibble and the variant bits.
  std::set<int> version_nibbles;
  std::set<int> variant_bits;
  for (int i = 0; i < 24; ++i) {
    auto hello = loop.run([](std::uint16_t port) -> asio::awaitable<std::string> {
      tcp::socket connection(co_await asio::this_coro::executor);
      co_await connection.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                        asio::as_tuple(asio::use_awaitable));
      std::string bytes(kHelloBytes, '\0');
      co_await asio::async_read(connection, asio::buffer(bytes),
                                asio::as_tuple(asio::use_awaitable));
      co_return bytes;
    }(host.port()));
    ASSERT_EQ(hello.substr(0, 8), kMagic);
    // The random part starts at offset 8. In a version-4 UUID the high half of byte 6 is fixed at
    // 4 and the top two bits of byte 8 at binary 10, so each set would hold one value after 24
    // hellos. With truly random bits, 24 equal values are next to impossible.
    version_nibbles.insert(static_cast<unsigned char>(hello[8 + 6]) >> 4);
    variant_bits.insert(static_cast<unsigned char>(hello[8 + 8]) >> 6);
  }
  EXPECT_GT(version_nibbles.size(), 1u);
  EXPECT_GT(variant_bits.size(), 1u);
}

}  // namespace
}  // namespace multiplayer::p2p
