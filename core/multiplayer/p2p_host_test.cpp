/*
 * Runs hosts and joiners against each other, through a gateway between network namespaces or over
 * a plain IPv6 address, and checks what the players receive and what the gateway lists or logs.
 * The tests enter the host's namespace before they create the game and the loop, and a joiner
 * outside runs in a thread of its own, because on Linux a network namespace belongs to a thread.
 * Without root these tests are skipped. Two tests shorten the host's waits through
 * KESTROVE_TEST_PACING, which they set before calling host().
 */
#include "core/multiplayer/p2p_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "core/multiplayer/sessions.h"
#include "relay/clock.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/game_client.h"
#include "tests/support/net_namespace.h"
#include "tests/support/tool_run.h"
#include "tests/support/upnp_lab.h"

namespace multiplayer::p2p {
namespace {

using test_support::EchoGame;
using test_support::InNamespace;
using test_support::Loop;
using test_support::Player;
using namespace std::chrono_literals;

// Asks the gateway for its mappings from inside the LAN, with a separate client program, so the
// answer doesn't rest on the host's own view. The tests search it for the "Kestrove-" that starts
// each description.
std::string mappings(const test_support::UpnpLab& lab) {
  return test_support::run_tool(
             {"/usr/sbin/ip", "netns", "exec", lab.lan(), "/usr/bin/upnpc", "-l"})
      .output;
}

// Needs no namespace: an unknown method is refused before any network call. The permit counts
// cover zero, the usual sum of players plus four, and both sides of the cap, 20 and 30 players
// giving 24 alike.
TEST(P2pHost, RefusesUnknownMethodsAndSizesItsPermits) {
  Loop loop;
  for (const char* method : {"Auto", "", "UPNP", "relay"})
    EXPECT_EQ(test_support::error_text(loop.run(host({.method = method}))), kBadMethod) << method;
  EXPECT_EQ(host_permits(0), 5u);
  EXPECT_EQ(host_permits(1), 5u);
  EXPECT_EQ(host_permits(8), 12u);
  EXPECT_EQ(host_permits(20), 24u);
  EXPECT_EQ(host_permits(30), 24u);
}

// Follows one mapping through its life: listed while the host runs, used by a joiner on the other
// side, and gone after the shutdown.
TEST(P2pHost, AJoinerOutsideReachesTheHostThroughTheMappingThatGoesAfterwards) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test_support::UpnpLab lab("11.0.0.1");
  ASSERT_TRUE(lab.ready());
  InNamespace inside(lab.lan());
  ASSERT_TRUE(inside.entered());
  EchoGame game;
  Loop loop;
  auto hosted = loop.run(
      host({.method = "upnp", .version = "1.21.1", .game_port = game.port(), .max_players = 4}));
  ASSERT_TRUE(hosted) << hosted.error();
  const Invite invite = hosted->invite;
  EXPECT_EQ(invite.mode, "p2p");
  EXPECT_EQ(invite.host, "11.0.0.1");
  EXPECT_NE(invite.port, 0);
  EXPECT_TRUE(key(invite.token));
  // The invitation has to survive its own text form, since that is how it gets to a joiner.
  EXPECT_TRUE(Invite::decode(*invite.encode()));
  EXPECT_NE(mappings(lab).find("Kestrove-"), std::string::npos);

  // Carries either the echo or the joiner's error, so a failed join shows its text in the
  // comparison below. If the namespace can't be entered it stays empty, which fails the comparison
  // as well.
  std::string echoed;
  std::thread outside([&] {
    if (!test_support::enter_namespace(lab.wan())) return;
    Loop joiner;
    auto joined = joiner.run(p2p::join(invite));
    if (!joined) {
      echoed = joined.error();
      return;
    }
    Player player(joined->address);
    player.send("through the gateway");
    // 19 is the length of "through the gateway".
    echoed = player.receive(19);
  });
  outside.join();
  EXPECT_EQ(echoed, "through the gateway");

  // The loop waits for the removal before it ends, so the mapping can be looked for right after
  // the shutdown, without polling.
  loop.run(hosted->shutdown(kShutdown));
  EXPECT_FALSE(hosted->alive());
  EXPECT_EQ(mappings(lab).find("Kestrove-"), std::string::npos) << mappings(lab);
}

// Goes beyond the echo test: a login and a chat message need several exchanges in both directions
// through the same pipe.
TEST(P2pHost, AGameClientOutsideLogsInAndChatsThroughTheMapping) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test_support::UpnpLab lab("11.0.0.1");
  ASSERT_TRUE(lab.ready());
  InNamespace inside(lab.lan());
  ASSERT_TRUE(inside.entered());
  test_support::GameServer game;
  ASSERT_NE(game.port(), 0);
  Loop loop;
  auto hosted = loop.run(
      host({.method = "upnp", .version = "1.20.1", .game_port = game.port(), .max_players = 4}));
  ASSERT_TRUE(hosted) << hosted.error();
  const Invite invite = hosted->invite;
  test_support::GameVisit visit;
  std::thread outside([&] {
    if (!test_support::enter_namespace(lab.wan())) return;
    Loop joiner;
    auto joined = joiner.run(p2p::join(invite));
    if (!joined) {
      visit.errors = joined.error();
      return;
    }
    visit = test_support::visit_game(joined->address, "Steve", "hello through the gateway");
  });
  outside.join();
  // Checked before the answer, so that a failed login is reported with its own errors and not as a
  // wrong chat line.
  ASSERT_TRUE(visit.joined) << visit.errors;
  EXPECT_EQ(visit.answer, "<Steve> hello through the gateway");
  loop.run(hosted->shutdown(kShutdown));
}

// No game listens on 25565, and none is needed, as the host fails before it could accept anyone.
// With "upnp" there is no second try over IPv6, so the refusal itself reaches the player.
TEST(P2pHost, AGatewayThatRefusesTheMappingEndsAnUpnpOnlyHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test_support::UpnpLab lab("11.0.0.1", false);
  ASSERT_TRUE(lab.ready());
  InNamespace inside(lab.lan());
  ASSERT_TRUE(inside.entered());
  Loop loop;
  auto hosted =
      loop.run(host({.method = "upnp", .version = "1.21.1", .game_port = 25565, .max_players = 4}));
  EXPECT_EQ(test_support::error_text(hosted), no_entrance_sentence(kReasonMappingRefused));
}

// The ports of the scripted gateway's log lines "ACTION PORT ...", in order.
std::vector<std::string> logged_ports(const test_support::UpnpLab& lab, const std::string& action) {
  std::vector<std::string> ports;
  std::istringstream log(lab.gateway_log());
  // For the action "DeletePortMapping", 17 characters long, a line "DeletePortMapping 43210 ..."
  // has its port from index 18 up to the space at 23. The action may hold a space itself, as in
  // "AddPortMapping granted".
  for (std::string line; std::getline(log, line);)
    if (line.starts_with(action + " "))
      ports.push_back(
          line.substr(action.size() + 1, line.find(' ', action.size() + 1) - (action.size() + 1)));
  return ports;
}

// Covers the fallback after error 401: one refused AddAnyPortMapping, then AddPortMapping with a
// port of the host's own choice between 20000 and 60000.
TEST(P2pHost, AGatewayWithoutAddAnyPortMappingGetsATemporaryMappingOnARandomPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  test_support::UpnpLab lab(test_support::ScriptedGateway{});
  ASSERT_TRUE(lab.ready());
  InNamespace inside(lab.lan());
  ASSERT_TRUE(inside.entered());
  EchoGame game;
  Loop loop;
  auto hosted = loop.run(
      host({.method = "upnp", .version = "1.21.1", .game_port = game.port(), .max_players = 4}));
  ASSERT_TRUE(hosted) << hosted.error() << lab.gateway_log();
  EXPECT_EQ(lab.logged("refused AddAnyPortMapping"), 1u);
  const std::string port = std::to_string(hosted->invite.port);
  EXPECT_EQ(hosted->invite.host, "11.0.0.1");
  EXPECT_GE(hosted->invite.port, 20000);
  EXPECT_LE(hosted->invite.port, 60000);
  // For the listener on the LAN address, with a lease: never a permanent one.
  EXPECT_EQ(lab.logged("AddPortMapping asked " + port + " 192.168.77.2 600\n"), 1u)
      << lab.gateway_log();
  loop.run(hosted->shutdown(kShutdown));
  // Comparing the whole list also proves that the port was removed once and that no other port was
  // touched.
  EXPECT_EQ(logged_ports(lab, "DeletePortMapping"), std::vector<std::string>{port})
      << lab.gateway_log();
}

// Two different owners do the removal. In the first row the grant arrives within its ten seconds,
// and host() then sees the cancel and drops the Mapping, whose destructor removes it. In the
// second row the wait ends after one second, the grant comes at two, and the late handler removes
// it.
TEST(P2pHost, AMappingGrantedAfterACancelOrAfterItsLimitIsRemovedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Each mapping is granted two seconds after it was asked for.
  test_support::UpnpLab lab(test_support::ScriptedGateway{.add_delay = 2000ms});
  ASSERT_TRUE(lab.ready());
  InNamespace inside(lab.lan());
  ASSERT_TRUE(inside.entered());
  struct Case {
    const char* pacing;  // "0.1": the ten seconds for a mapping are one
    bool cancel;         // the start is cancelled while the gateway maps
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"1", true, std::string(kHostingCancelled)},
      {"0.1", false, no_entrance_sentence(kReasonMappingRefused)},
  };
  for (std::size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    ::setenv("KESTROVE_TEST_PACING", c.pacing, 1);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Cancels only once the gateway has been asked. An earlier cancel would be caught before the
    // request, and no mapping would be there to remove.
    std::thread cancelling([&] {
      // The log grows across the rows, so row 0 waits for a first entry and row 1 for a second;
      // hence `> row` here and below.
      if (c.cancel &&
          test_support::eventually([&] { return lab.logged("AddPortMapping asked") > row; }))
        *cancel = true;
    });
    Loop loop;
    auto hosted = loop.run(host({.method = "upnp",
                                 .version = "1.21.1",
                                 .game_port = 25565,
                                 .max_players = 4,
                                 .cancel = cancel}));
    cancelling.join();
    EXPECT_EQ(test_support::error_text(hosted), c.sentence) << row;
    EXPECT_TRUE(
        test_support::eventually([&] { return lab.logged("AddPortMapping granted") > row; }, 5s))
        << row;
    // Polled, because host() returns without waiting for the removal in both rows.
    EXPECT_TRUE(test_support::eventually([&] { return lab.logged("DeletePortMapping") > row; }, 5s))
        << row << lab.gateway_log();
  }
  // Each granted mapping was removed by its own port.
  EXPECT_EQ(logged_ports(lab, "AddPortMapping granted").size(), cases.size());
  // The order counts too: each row's removal is seen before the next row starts, so the two lists
  // have to match entry by entry.
  EXPECT_EQ(logged_ports(lab, "DeletePortMapping"), logged_ports(lab, "AddPortMapping granted"))
      << lab.gateway_log();
  ::unsetenv("KESTROVE_TEST_PACING");
}

// Tells two bad choices apart: an address that parses but isn't on this machine ends in the
// general sentence, while text that doesn't parse gets an error of its own.
TEST(P2pHost, APublicIpv6AddressServesWithoutAGateway) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::VethNamespace lab;
  ASSERT_TRUE(lab.ready());
  // With nodad the address skips duplicate address detection, so it can be listened on at once.
  ASSERT_TRUE(lab.ip("addr add 2a00:1::1/64 dev a0 nodad"));
  InNamespace inside(lab.name());
  ASSERT_TRUE(inside.entered());
  EchoGame game;
  Loop loop;
  // An address the player chose that this machine does not have.
  EXPECT_EQ(test_support::error_text(loop.run(host({.method = "ipv6",
                                                    .ipv6 = "2a00:1::99",
                                                    .version = "1.21.1",
                                                    .game_port = game.port(),
                                                    .max_players = 2}))),
            no_entrance_sentence(kReasonNoGateway));
  EXPECT_EQ(test_support::error_text(loop.run(host({.method = "ipv6",
                                                    .ipv6 = "not an address",
                                                    .version = "1.21.1",
                                                    .game_port = game.port()}))),
            kBadChosenIpv6);

  auto hosted = loop.run(host({.method = "ipv6",
                               .ipv6 = "2a00:1::1",
                               .version = "1.21.1",
                               .game_port = game.port(),
                               .max_players = 2}));
  ASSERT_TRUE(hosted) << hosted.error();
  EXPECT_EQ(hosted->invite.host, "2a00:1::1");
  // The invitation lasts 28800 seconds; 28000 leaves 800 for the time that passes between its
  // making and this check.
  EXPECT_GT(hosted->invite.expires, relay::now() + 28000);
  auto joined = loop.run(p2p::join(hosted->invite));
  ASSERT_TRUE(joined) << joined.error();
  Player player(joined->address);
  ASSERT_TRUE(player.send("over IPv6"));
  EXPECT_EQ(player.receive(9), "over IPv6");
  loop.run(hosted->shutdown(kShutdown));
  EXPECT_FALSE(hosted->alive());
}

// Gives no address, so the host has to find the public one on the interface by itself.
TEST(P2pHost, AGameClientLogsInAndChatsOverPublicIpv6) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::VethNamespace lab;
  ASSERT_TRUE(lab.ready());
  ASSERT_TRUE(lab.ip("addr add 2a00:1::1/64 dev a0 nodad"));
  InNamespace inside(lab.name());
  ASSERT_TRUE(inside.entered());
  test_support::GameServer game;
  ASSERT_NE(game.port(), 0);
  Loop loop;
  auto hosted = loop.run(
      host({.method = "ipv6", .version = "1.20.1", .game_port = game.port(), .max_players = 2}));
  ASSERT_TRUE(hosted) << hosted.error();
  auto joined = loop.run(p2p::join(hosted->invite));
  ASSERT_TRUE(joined) << joined.error();
  const auto visit = test_support::visit_game(joined->address, "Alex", "hello over IPv6");
  ASSERT_TRUE(visit.joined) << visit.errors;
  EXPECT_EQ(visit.player, "Alex");
  EXPECT_EQ(visit.answer, "<Alex> hello over IPv6");
  loop.run(hosted->shutdown(kShutdown));
}

// A renewal that gets no answer has to end the host. The six seconds allowed for each wait cover
// two renewal periods of 2.4 seconds.
TEST(P2pHost, TheMappingIsRenewedUntilTheGatewayStopsAnswering) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Every wait of the host at a hundredth: a renewal every 2.4 s.
  ::setenv("KESTROVE_TEST_PACING", "0.01", 1);
  test_support::UpnpLab lab("11.0.0.1");
  ASSERT_TRUE(lab.ready());
  InNamespace inside(lab.lan());
  ASSERT_TRUE(inside.entered());
  Loop loop;
  auto hosted =
      loop.run(host({.method = "upnp", .version = "1.21.1", .game_port = 25565, .max_players = 4}));
  ASSERT_TRUE(hosted) << hosted.error();
  // Counts renewals only: with the "#" in front, the search doesn't match "#AddAnyPortMapping",
  // the action behind the first mapping.
  auto added = [&] {
    std::size_t count = 0;
    const std::string log = lab.gateway_log();
    for (std::size_t at = log.find("#AddPortMapping"); at != std::string::npos;
         at = log.find("#AddPortMapping", at + 1))
      ++count;
    return count;
  };
  // The first mapping came through AddAnyPortMapping; renewals use AddPortMapping.
  EXPECT_TRUE(test_support::eventually([&] { return added() >= 1; }, 6s));
  EXPECT_TRUE(hosted->alive());
  // The gateway stays in place but stops replying, so the next renewal runs into its limit, five
  // seconds paced down to 50 milliseconds, and the loop ends.
  lab.silence_gateway();
  EXPECT_TRUE(test_support::eventually([&] { return !hosted->alive(); }, 6s));
  ::unsetenv("KESTROVE_TEST_PACING");
}

}  // namespace
}  // namespace multiplayer::p2p
