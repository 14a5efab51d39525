/*
 * Drives host and join against a fake relay, with real sockets playing the game and the player. A
 * test names the fault the fake should show, runs the coroutine to its result on Loop, then checks
 * the returned sentence, the events the fake recorded and the connections the game saw. The links
 * keep working in the background after host or join returns, so later effects are awaited with
 * wait_for or eventually rather than checked at once.
 */
#include "relay/relay_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "core/net/service_addresses.h"
#include "relay/clock.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/game_client.h"
#include "tests/support/relay_fake.h"

namespace relay {
namespace {

namespace asio = boost::asio;
using test_support::EchoGame;
using test_support::eventually;
using test_support::Loop;
using test_support::Player;
using test_support::random_bytes;
using test_support::RelayFake;
using namespace std::chrono_literals;

const std::string kEndpoint(net::kRelayService);

// Follows one game connection through its whole life: create, check, join, data both ways, the
// player leaving and the host's handle being dropped.
TEST(RelayClient, AGameReachesTheHostThroughTheRelayAndClosesPassBothWays) {
  RelayFake relay;
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  Loop loop;
  // Declared after the loop and therefore destroyed before it, so the link is dropped while the
  // loop still exists. The other tests keep the same order.
  auto hosted = loop.run(host(kEndpoint, "1.21.1", game.port(), 5));
  ASSERT_TRUE(hosted) << hosted.error();
  EXPECT_TRUE(hosted->alive());
  const Invite& invite = hosted->invite;
  EXPECT_EQ(invite.mode, "relay");
  EXPECT_EQ(invite.endpoint, kEndpoint);
  EXPECT_EQ(invite.room, "room-1");
  EXPECT_EQ(invite.token, std::string(64, 't'));
  EXPECT_EQ(invite.host, "");
  EXPECT_EQ(invite.port, 0);
  EXPECT_EQ(invite.version, "1.21.1");
  EXPECT_GT(invite.expires, now());
  // The event must have arrived before events()[0] is read.
  ASSERT_TRUE(relay.wait_for("create"));
  // The game version is absent here: it goes into the invitation and is not told to the relay.
  EXPECT_EQ(json::compact(*json::member(relay.events()[0], "message")),
            R"({"max_players":5,"type":"create"})");

  // The code the host hands out is what the joiner decodes.
  auto decoded = Invite::decode(*invite.encode());
  ASSERT_TRUE(decoded) << decoded.error();
  auto joined = loop.run(join(*decoded));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->address.starts_with("127.0.0.1:"));
  // join's trial connection must be closed, not left open beside the data connections.
  EXPECT_TRUE(relay.wait_for("check_closed"));

  // With at most 32768 bytes to a read, 300,000 bytes take at least ten, so order and completeness
  // across many messages are tested.
  const std::string bytes = random_bytes(300'000);
  Player player(joined->address);
  ASSERT_TRUE(player.connected());
  // Sends from a second thread because the echo comes back during the sending. On one thread, the
  // buffers both ways could fill and leave each side waiting for the other.
  std::thread sending([&] { player.send(bytes); });
  EXPECT_EQ(player.receive(bytes.size()), bytes);
  sending.join();
  EXPECT_EQ(game.connections(), 1);

  // The player leaves: the game's side ends, and its end comes back.
  player.finish_sending();
  EXPECT_TRUE(player.ended());
  // Two closes, because one game connection uses a relay connection on the joiner's side and
  // another on the host's.
  EXPECT_TRUE(relay.wait_for("closed", 2));
  // The end of a data connection must leave both links running, ready for the next player.
  EXPECT_TRUE(hosted->alive());
  EXPECT_TRUE(joined->running.alive());

  // Dropping the host's handle closes its control connection.
  *hosted = Running();
  EXPECT_TRUE(relay.wait_for("control_closed"));
}

TEST(RelayClient, AGameClientLogsInAndChatsThroughTheRelay) {
  RelayFake relay;
  ASSERT_NE(relay.port(), 0);
  test_support::GameServer game;
  ASSERT_NE(game.port(), 0);
  Loop loop;
  auto hosted = loop.run(host(kEndpoint, "1.20.1", game.port(), 5));
  ASSERT_TRUE(hosted) << hosted.error();
  auto joined = loop.run(join(hosted->invite));
  ASSERT_TRUE(joined) << joined.error();
  const auto visit = test_support::visit_game(joined->address, "Alex", "hello through the relay");
  ASSERT_TRUE(visit.joined) << visit.errors;
  EXPECT_EQ(visit.player, "Alex");
  EXPECT_EQ(visit.answer, "<Alex> hello through the relay");
  // At least one, since the test does not fix how many connections the visit opens.
  EXPECT_GE(relay.count("host_data"), 1u);
}

TEST(RelayClient, HostRefusesEachBrokenAnswerWithItsSentence) {
  // The faults reach different exits of first and host. A fractional or negative expiry counts as
  // none, a numeric token likewise, and an error that carries text must come through word for
  // word.
  const std::vector<std::pair<std::string, std::string_view>> faults = {
      {"ping_first", kIncompatible},
      {"binary_created", kIncompatible},
      {"expires_fraction", kNoExpiry},
      {"expires_negative", kNoExpiry},
      {"token_number", kNoToken},
      {"error_bare", kRefused},
      {"error_message", "房间已满"},
      {"large_reply", kReplyTooLarge},
      // A server may never mask its frames.
      {"masked_created", kReplyBroken},
      // The close frame is the relay's end, whatever becomes of the
      // connection after it.
      {"close_then_drop", kRelayClosed},
  };
  for (const auto& [fault, sentence] : faults) {
    RelayFake relay(fault);
    ASSERT_NE(relay.port(), 0);
    Loop loop;
    // The game port is never contacted, because every fault stops host before a guest can arrive.
    auto hosted = loop.run(host(kEndpoint, "1.21.1", 25565, 5));
    EXPECT_EQ(test_support::error_text(hosted), sentence) << fault;
  }
}

TEST(RelayClient, AFrameRefusedEndsTheConnectionWithoutWaitingForTheRelaysClose) {
  // A masked frame, then the relay reads nothing more: it never answers the
  // close frame the client sends as it refuses.
  RelayFake relay("masked_then_hold");
  ASSERT_NE(relay.port(), 0);
  Loop loop;
  // A steady clock, so an adjustment of the system time cannot distort the measurement. The bound
  // below is half of kOpen, which is 6 seconds.
  const auto started = std::chrono::steady_clock::now();
  auto hosted = loop.run(host(kEndpoint, "1.21.1", 25565, 5));
  EXPECT_EQ(test_support::error_text(hosted), kReplyBroken);
  EXPECT_TRUE(relay.wait_for("held"));
  // Waiting for the relay's side of the close would last until the
  // client's own limit for a close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kOpen / 2);
}

TEST(RelayClient, HostChecksItsArgumentsAndTheRelaysName) {
  RelayFake relay;
  ASSERT_NE(relay.port(), 0);
  Loop loop;
  // One case for each limit: port 0, no players, and 21 players where 20 is the most allowed.
  for (auto [port, players] : {std::pair<int, int>{0, 5}, {25565, 0}, {25565, 21}})
    EXPECT_EQ(test_support::error_text(
                  loop.run(host(kEndpoint, "1.21.1", static_cast<std::uint16_t>(port), players))),
              kBadHostArguments);
  EXPECT_EQ(test_support::error_text(loop.run(host("ws://10.0.0.1:80/realy", "1.21.1", 1, 1))),
            kEndpointNotSecure);
  // The certificate is good, but not for this name.
  EXPECT_EQ(test_support::error_text(
                loop.run(host("wss://relay.elsewhere.example/realy", "1.21.1", 1, 1))),
            kOpenFailed);
  // None of the refusals above may have got as far as asking the relay for a room.
  EXPECT_EQ(relay.count("create"), 0u);
  // The highest player count is accepted. The returned handle is a temporary, so this link ends at
  // once.
  EXPECT_TRUE(loop.run(host(kEndpoint, "1.21.1", 1, 20)));
}

TEST(RelayClient, UnknownMessagesAreIgnoredAndTextThatIsNotJsonEndsTheHost) {
  Loop loop;
  {
    // The inner scope ends this relay and its link before the second relay starts.
    RelayFake relay("unknown_type");
    ASSERT_NE(relay.port(), 0);
    auto hosted = loop.run(host(kEndpoint, "1.21.1", 25565, 5));
    ASSERT_TRUE(hosted) << hosted.error();
    // Nothing signals that a message was ignored, so the test gives the host time to react wrongly
    // and then checks that it is still alive.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(hosted->alive());
  }
  RelayFake relay("not_json");
  ASSERT_NE(relay.port(), 0);
  auto hosted = loop.run(host(kEndpoint, "1.21.1", 25565, 5));
  ASSERT_TRUE(hosted) << hosted.error();
  // The bad text arrives after host has succeeded, so it can only show as the link ending later.
  EXPECT_TRUE(eventually([&] { return !hosted->alive(); }));
  EXPECT_TRUE(relay.wait_for("control_closed"));
}

TEST(RelayClient, AConnectWithoutIdStillOpensADataConnection) {
  RelayFake relay("connect_without_id");
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  Loop loop;
  auto hosted = loop.run(host(kEndpoint, "1.21.1", game.port(), 5));
  ASSERT_TRUE(hosted) << hosted.error();
  auto joined = loop.run(join(hosted->invite));
  ASSERT_TRUE(joined) << joined.error();
  Player player(joined->address);
  ASSERT_TRUE(player.send("hello"));
  EXPECT_EQ(player.receive(5), "hello");
  // Stops the test if the event is missing. Otherwise the loop below would compare nothing and
  // pass.
  ASSERT_EQ(relay.count("host_data"), 1u);
  for (const auto& event : relay.events())
    if (json::text_member(event, "event") == "host_data")
      EXPECT_EQ(json::compact(*json::member(event, "message")),
                R"({"id":null,"key":"k1","type":"host_data"})");
}

TEST(RelayClient, AFloodOfConnectMessagesReachesTheGameOnlyWithinThePermits) {
  RelayFake relay("flood");  // eight connect messages right after "created"
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  Loop loop;
  // With max_players 1 the host holds 1 + 4 = 5 permits, so three of the eight connect messages
  // must be dropped.
  auto hosted = loop.run(host(kEndpoint, "1.21.1", game.port(), 1));
  ASSERT_TRUE(hosted) << hosted.error();
  // One player and the four spare connections.
  EXPECT_TRUE(relay.wait_for("host_data", 5));
  // Leaves time for a sixth connection to appear before the exact count is taken.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(relay.count("host_data"), 5u);
  // An upper bound only, because host_data is sent before the game is connected and the game may
  // lag behind.
  EXPECT_LE(game.connections(), 5);
}

TEST(RelayClient, AJoinerPipesFourGameConnectionsAndClosesTheFifth) {
  RelayFake relay;
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  Loop loop;
  // Ten players give the host 14 permits, so the joiner's own limit of four is the one reached.
  auto hosted = loop.run(host(kEndpoint, "1.21.1", game.port(), 10));
  ASSERT_TRUE(hosted) << hosted.error();
  auto joined = loop.run(join(hosted->invite));
  ASSERT_TRUE(joined) << joined.error();
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < 4; ++i) {
    players.push_back(std::make_unique<Player>(joined->address));
    // The echo proves that this connection is piped all the way and holds its permit before the
    // next one starts.
    ASSERT_TRUE(players.back()->send("ping"));
    EXPECT_EQ(players.back()->receive(4), "ping") << i;
  }
  Player fifth(joined->address);
  // The entrance accepts the fifth connection and then closes it for want of a permit, so the
  // player sees an end rather than a refused connection.
  EXPECT_TRUE(fifth.ended());
  // The fifth never reached the relay: the permit is checked before a relay connection is opened.
  EXPECT_EQ(relay.count("join"), 4u);
  EXPECT_EQ(game.connections(), 4);
}

TEST(RelayClient, ATextMessageOnADataConnectionEndsThatPipe) {
  RelayFake relay("text_on_data");
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  Loop loop;
  auto hosted = loop.run(host(kEndpoint, "1.21.1", game.port(), 5));
  ASSERT_TRUE(hosted) << hosted.error();
  auto joined = loop.run(join(hosted->invite));
  ASSERT_TRUE(joined) << joined.error();
  Player player(joined->address);
  // Game data must be binary, so the text message ends the pipe and with it the player's
  // connection.
  EXPECT_TRUE(player.ended());
  EXPECT_TRUE(joined->running.alive());
}

TEST(RelayClient, JoinRefusesOtherCodesAndTheRelaysError) {
  Loop loop;
  Invite direct{1, "direct", "", "", "", "play.example", 25565, now() + 60, "1.21.1"};
  // No relay is running yet, so this sentence also shows that the mode is checked before any
  // connection is tried.
  EXPECT_EQ(test_support::error_text(loop.run(join(direct))), kNotRelayCode);
  RelayFake relay("check_error");
  ASSERT_NE(relay.port(), 0);
  // Built by hand, because only the join side is under test and no host is needed to create the
  // room.
  Invite invite{1, "relay", kEndpoint, "room-1", std::string(64, 't'), "", 0, now() + 60, "1.21.1"};
  // The trial connection carries the relay's own words back to the caller of join.
  EXPECT_EQ(test_support::error_text(loop.run(join(invite))), "房间已关闭");
}

}  // namespace
}  // namespace relay
