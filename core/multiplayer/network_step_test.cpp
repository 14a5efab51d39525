/*
 * Runs the step against a local echo game and checks both what it returns and what the other side
 * saw, such as connection counts and the relay's events. A fake relay stands in for the relay
 * service, and the tests that need packet filtering or a public IPv6 address build a network
 * namespace and are skipped without root. The last two tests carry the entrance on into the
 * session table, where a stop, a promotion or a quit decides what becomes of it.
 */
#include "core/multiplayer/network_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "relay/invite.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/net_namespace.h"
#include "tests/support/relay_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace multiplayer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::EchoGame;
using test_support::error_text;
using test_support::Loop;

// A valid input for any network. `address` stays empty, so tests that need one set it, and the
// cancel flag starts lowered but present, so a test can raise it.
NetworkStepInput step_input(std::string network, std::uint16_t port) {
  NetworkStepInput input;
  input.job_id = "job-1";
  input.instance_id = "inst";
  input.network = std::move(network);
  input.game_port = port;
  input.max_players = 5;
  input.p2p_method = "auto";
  input.version = "1.21.1";
  input.cancel = std::make_shared<std::atomic<bool>>(false);
  input.session_expiry = unix_now() + kSessionSeconds;
  return input;
}

// Listens once to learn a port number and then closes the listener, so that a connect to it is
// refused at once instead of waiting for the limit.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int socket = test_support::listen_on_loopback_port(port);
  ::close(socket);
  return port;
}

TEST(NetworkStep, ACancelledJobFailsBeforeTouchingTheGamePort) {
  EchoGame game;
  auto input = step_input("relay", game.port());
  input.cancel->store(true);
  EXPECT_EQ(error_text(test_support::run_task(network_step(input))), kHostingCancelled);
  // Zero connections shows that the flag is read before the probe; an error text alone would not
  // tell the two orders apart.
  EXPECT_EQ(game.connections(), 0);
}

TEST(NetworkStep, AClosedGamePortIsRefused) {
  EXPECT_EQ(error_text(test_support::run_task(network_step(step_input("direct", closed_port())))),
            kGamePortRefused);
}

TEST(NetworkStep, AGamePortThatNeverAnswersTimesOutAfterFiveSeconds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::VethNamespace lab;
  ASSERT_TRUE(lab.ready());
  // Dropped packets get no reply at all, so the connect neither succeeds nor is refused and only
  // the timer can end it. The rule lives in the namespace and leaves the machine's own port 25565
  // alone.
  const std::string drop = "ip netns exec " + lab.name() +
                           " nft -f - <<'EOF'\n"
                           "table inet silent {\n chain input {\n"
                           "  type filter hook input priority 0;\n  tcp dport 25565 drop\n }\n}\n"
                           "EOF";
  ASSERT_EQ(std::system(drop.c_str()), 0);
  // Entered only after the rule is in place; the probe's socket is then created inside and meets
  // the filter.
  test_support::InNamespace inside(lab.name());
  ASSERT_TRUE(inside.entered());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(test_support::run_task(network_step(step_input("direct", 25565)))),
            kGamePortTimedOut);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound, 100 ms under the five-second limit, rules out a quick refusal; the upper one
  // leaves slack for a slow machine.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 8s);
}

// Each address is checked twice: in the shown text, where brackets may be added, and in the
// decoded code, where it must come back unchanged.
TEST(NetworkStep, ADirectCodeCarriesTheAddressAsGivenAndShowsIpv6InBrackets) {
  EchoGame game;
  const std::string port = std::to_string(game.port());
  struct Case {
    std::string address;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7:" + port},
      {"play.example.org", "play.example.org:" + port},
      {"2001:db8::1", "[2001:db8::1]:" + port},
      // Already bracketed, or not an address at all: no second pair of brackets.
      {"[2001:db8::1]", "[2001:db8::1]:" + port},
      {"host:name", "host:name:" + port},
  };
  for (const Case& c : cases) {
    auto input = step_input("direct", game.port());
    input.address = c.address;
    auto entrance = test_support::run_task(network_step(input));
    ASSERT_TRUE(entrance) << entrance.error();
    EXPECT_EQ(entrance->address, c.shown);
    // Direct hosting opens nothing, so no handle may be set.
    EXPECT_FALSE(entrance->relay || entrance->p2p || entrance->terracotta);
    auto invite = relay::Invite::decode(entrance->code);
    ASSERT_TRUE(invite) << invite.error();
    // Members not named here keep their defaults, so this compares the complete invite and not
    // just the fields the step fills.
    EXPECT_EQ(*invite, (relay::Invite{.mode = "direct",
                                      .host = c.address,
                                      .port = game.port(),
                                      .expires = input.session_expiry,
                                      .version = "1.21.1"}));
  }
  // Anything but the three other names is direct.
  auto input = step_input("Relay", game.port());
  input.address = "198.51.100.1";
  EXPECT_EQ(relay::Invite::decode(test_support::run_task(network_step(input))->code)->mode,
            "direct");
}

TEST(NetworkStep, ARelayRoomShowsTheLocalPortAndItsCodeNoHost) {
  test_support::RelayFake relay;
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  // One loop serves the whole test, because the relay link goes on living after the step has
  // returned and `alive()` is asked only then.
  Loop loop;
  auto entrance = loop.run(network_step(step_input("relay", game.port())));
  ASSERT_TRUE(entrance) << entrance.error();
  EXPECT_EQ(entrance->address, "127.0.0.1:" + std::to_string(game.port()));
  ASSERT_TRUE(entrance->relay);
  EXPECT_TRUE(entrance->relay->alive());
  auto invite = relay::Invite::decode(entrance->code);
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->mode, "relay");
  EXPECT_EQ(invite->endpoint, net::kRelayService);
  // The code leaves host and port empty and names the relay endpoint instead, so the local address
  // shown to the host does not leak into it.
  EXPECT_EQ(invite->host, "");
  EXPECT_EQ(invite->port, 0);
  EXPECT_EQ(invite->version, "1.21.1");
  // The probe connection was closed at once and carried nothing.
  EXPECT_EQ(game.connections(), 1);
}

TEST(NetworkStep, AP2pEntranceOnAPublicIpv6AddressShowsItInBracketsWithItsOwnExpiry) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::VethNamespace lab;
  ASSERT_TRUE(lab.ready());
  // `nodad` skips duplicate address detection, which would otherwise leave the address unusable
  // for a moment after it is added.
  ASSERT_TRUE(lab.ip("addr add 2a00:1::1/64 dev a0 nodad"));
  test_support::InNamespace inside(lab.name());
  ASSERT_TRUE(inside.entered());
  EchoGame game;
  Loop loop;
  auto input = step_input("p2p", game.port());
  input.p2p_method = "ipv6";
  input.address = "2a00:1::1";
  // Ten minutes is deliberately far below the 28000 seconds expected further down: a code that
  // copied the session's expiry would fail that check.
  input.session_expiry = unix_now() + 600;
  auto entrance = loop.run(network_step(input));
  ASSERT_TRUE(entrance) << entrance.error();
  ASSERT_TRUE(entrance->p2p);
  auto invite = relay::Invite::decode(entrance->code);
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->mode, "p2p");
  EXPECT_EQ(invite->host, "2a00:1::1");
  EXPECT_EQ(entrance->address, "[2a00:1::1]:" + std::to_string(invite->port));
  EXPECT_GT(invite->expires, unix_now() + 28000);
  // Shuts the entrance while the loop that runs it still exists.
  loop.run(entrance->p2p->shutdown(p2p::kShutdown));
}

// A hosting session as its start registers it before the network step.
struct Hosting {
  WatchSender finished;  // the start task's, until it ends
  base::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// Puts a preparing session straight into the table. The two halves of the watch are split: the
// session holds the receiver and the caller the sender, so the test decides when the start task
// counts as ended.
Hosting register_preparing(Multiplayer& multiplayer, std::uint16_t port) {
  Hosting hosting;
  auto [sender, receiver] = watch();
  hosting.finished = std::move(sender);
  Session session;
  session.info = {.id = "job-1",
                  .instance = "inst",
                  .mode = "world",
                  .network = "relay",
                  .address = "127.0.0.1:" + std::to_string(port),
                  .status = "preparing",
                  .expires = unix_now() + kSessionSeconds};
  session.finished = receiver;
  // The same flag object goes to the session and to the caller, so a stop that raises it is seen
  // by whoever holds the other copy.
  session.start_cancel = hosting.cancel;
  (**multiplayer.sessions.lock())["job-1"] = std::move(session);
  return hosting;
}

TEST(NetworkStep, AStopDuringTheStepCancelsTheStartAndTheEntranceIsShutNotPromoted) {
  test_support::RelayFake relay;
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  Loop loop;
  // Short polling and five-second limits keep a failing stop from holding up the test.
  Multiplayer multiplayer(Timings{.server_exit = 5s, .preparations = 5s, .poll = 10ms});
  Hosting hosting = register_preparing(multiplayer, game.port());
  auto input = step_input("relay", game.port());
  input.cancel = hosting.cancel;
  auto entrance = loop.run(network_step(input));
  ASSERT_TRUE(entrance) << entrance.error();

  // The player stops the room while the step is still running.
  auto stopping =
      asio::co_spawn(loop.context(), multiplayer_stop(multiplayer, "job-1"), asio::use_future);
  // Promotion must wait until the stop has raised the flag; tried earlier, it could find the
  // session still preparing and make it running.
  ASSERT_TRUE(test_support::eventually([&] { return hosting.cancel->load(); }));
  EXPECT_EQ(error_text(loop.run(promote_to_running(multiplayer, "job-1", std::move(*entrance)))),
            kHostingCancelled);
  // The refused promotion has to close the entrance it was given, which the relay notices as a
  // closed control connection.
  EXPECT_TRUE(relay.wait_for("control_closed"));
  // The failure report that follows a cancelled start is accepted but must not mark the session:
  // the listing below shows it stopped, with no error.
  EXPECT_EQ(error_text(record_network_failure(multiplayer, "job-1", kHostingCancelled)), "");
  { WatchSender ended = std::move(hosting.finished); }  // the start task ends
  EXPECT_EQ(error_text(stopping.get()), "");
  auto listing = multiplayer_sessions(multiplayer);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().status, "stopped");
  EXPECT_EQ(listing->front().code, "");
  EXPECT_EQ(listing->front().error, std::nullopt);
  EXPECT_FALSE(has_active(multiplayer));
}

TEST(NetworkStep, AStepThatEndsWhileTheSessionStillPreparesMakesItRunning) {
  test_support::RelayFake relay;
  ASSERT_NE(relay.port(), 0);
  EchoGame game;
  Loop loop;
  Multiplayer multiplayer;
  Hosting hosting = register_preparing(multiplayer, game.port());
  auto entrance = loop.run(network_step(step_input("relay", game.port())));
  ASSERT_TRUE(entrance) << entrance.error();
  // Copied now, because the entrance is moved into the promotion and the session's code is
  // compared with it afterwards.
  const std::string code = entrance->code;
  auto running = loop.run(promote_to_running(multiplayer, "job-1", std::move(*entrance)));
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(running->status, "running");
  EXPECT_EQ(running->code, code);
  EXPECT_TRUE(has_active(multiplayer));
  EXPECT_EQ(multiplayer_sessions(multiplayer)->front().status, "running");
  // A session that vanished drops what the step opened.
  auto again = loop.run(network_step(step_input("relay", game.port())));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(error_text(loop.run(promote_to_running(multiplayer, "gone", std::move(*again)))),
            kSessionLost);
  // This is the first closed link, the one offered to the missing session. The running room's link
  // closes only at the quit, which is why the later wait asks for a count of 2.
  EXPECT_TRUE(relay.wait_for("control_closed"));

  // The quit closes the running room's link too.
  { WatchSender ended = std::move(hosting.finished); }
  test_support::TempDir data{std::filesystem::temp_directory_path()};
  auto state = state::AppState::create(data.path());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(error_text(loop.run(stop_all(multiplayer, **state))), "");
  EXPECT_TRUE(relay.wait_for("control_closed", 2));
  EXPECT_EQ(multiplayer_sessions(multiplayer)->front().status, "stopped");
  EXPECT_FALSE(has_active(multiplayer));
}

}  // namespace
}  // namespace multiplayer
