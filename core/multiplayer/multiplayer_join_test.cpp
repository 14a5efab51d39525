/*
 * Runs whole joins against fakes of the mod's bridge and the relay and against a small P2P host on
 * the loopback. The Join fixture supplies one instance of version 1.20.1 and fresh session tables,
 * and most tests build a code with invitation and code_of and pass it to the fixture's join. After
 * a refusal or a cancel they check that neither a session nor a pending key stays behind.
 * HeldP2pHost pauses a join at a known point, so that a cancel or a quit can be placed exactly
 * while the entrance is being opened.
 */
#include "core/multiplayer/multiplayer_join.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>

#include "core/instances/game_bridge.h"
#include "core/multiplayer/p2p.h"
#include "core/multiplayer/terracotta_codes.h"
#include "core/multiplayer/terracotta_entrances.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "relay/clock.h"
#include "relay/invite.h"
#include "relay/relay_client.h"
#include "tests/support/bridge_fake.h"
#include "tests/support/echo_game.h"
#include "tests/support/json_values.h"
#include "tests/support/one_instance_state.h"
#include "tests/support/recording_app.h"
#include "tests/support/relay_fake.h"

namespace multiplayer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::at;
using test_support::eventually;
using test_support::text;

// Both ends take it from here: invitations carry it as their token and HeldP2pHost builds its key
// from it, so the handshake succeeds only while the two agree.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// An invitation the fixture's instance accepts: it expires an hour ahead and names the same
// version. A test for a refusal changes just the field it is about.
relay::Invite invitation(std::string mode, std::string host, std::uint16_t port) {
  return {.v = 1,
          .mode = std::move(mode),
          .endpoint = "",
          .room = "",
          .token = kKey,
          .host = std::move(host),
          .port = port,
          .expires = relay::now() + 3600,
          .version = "1.20.1"};
}

std::string code_of(const relay::Invite& invite) {
  return *invite.encode();
}

// The state with its one instance, an app around it and the session tables, made anew for each
// test, so that counts of sessions start at zero.
class Join : public test_support::OneInstanceState {
 protected:
  // Set in the constructor, and so before the base class's SetUp runs with this instance.
  Join() {
    instance.version = "1.20.1";
    instance.managed = true;
  }
  void SetUp() override {
    OneInstanceState::SetUp();
    test_support::write_file(dir / "data/cache/versions/1.20.1/1.20.1.json", R"({"id":"1.20.1"})");
    app = std::make_shared<test_support::RecordingApp>(state);
  }
  // Runs the coroutine to its end on the loop and hands back its result, so a test can read the
  // tables right after it.
  Result<json::value> join(std::string code, std::string id = "inst") {
    return loop.run(multiplayer_join(app, sessions, std::move(id), std::move(code)));
  }
  std::size_t session_count() { return (*sessions.sessions.lock())->size(); }
  bool joins_empty() { return (*sessions.joins.lock())->empty(); }

  test_support::Loop loop;
  std::shared_ptr<test_support::RecordingApp> app;
  Multiplayer sessions{Timings{.server_exit = 5s, .preparations = 5s, .poll = 20ms}};
};

// The address and the session must come out the same whatever the game answers; only
// "added_to_game" varies with the bridge and its reply.
TEST_F(Join, ADirectCodeJoinsWithoutTrafficAndTheGameIsAskedToListIt) {
  test_support::BridgeFake mod;
  struct Case {
    std::string name;
    std::string host;
    bool running;  // the mod announced its bridge
    test_support::BridgeReply reply;
    std::string address;
    bool added;
  } cases[] = {
      {"no game", "play.example", false, {}, "play.example:25565", false},
      {"ok", "203.0.113.5", true, {.body = R"({"ok":true})"}, "203.0.113.5:25565", true},
      {"no ok member", "玩家.example", true, {.body = "{}"}, "玩家.example:25565", true},
      {"ok false",
       "play.example",
       true,
       {.body = R"({"ok":false,"error":"x"})"},
       "play.example:25565",
       false},
      {"mod fails",
       "play.example",
       true,
       {.status = 500, .body = "{}"},
       "play.example:25565",
       false},
      {"ipv6", "2001:db8::1", true, {}, "[2001:db8::1]:25565", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without a bridge file, so `running` alone decides whether the game can be
    // asked.
    std::filesystem::remove(game_dir / instances::kBridgeFileName);
    if (c.running) mod.announce(game_dir);
    mod.reply(c.reply);
    // The fake keeps its requests from case to case. Counting them before the join lets the check
    // below demand exactly one new request.
    const std::size_t asked = mod.requests().size();
    const relay::Invite invite = invitation("direct", c.host, 25565);
    // Blanks and line breaks around a pasted code must not matter.
    auto result = join("\n  " + code_of(invite) + "  \n");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(text(at(*result, "address")), c.address);
    EXPECT_EQ(at(*result, "added_to_game"), c.added);
    EXPECT_EQ(text(at(*result, "note")), kJoinNote);
    const json::value& session = at(*result, "session");
    EXPECT_EQ(text(at(session, "mode")), "join");
    EXPECT_EQ(text(at(session, "network")), "direct");
    EXPECT_EQ(text(at(session, "status")), "running");
    EXPECT_EQ(text(at(session, "code")), "");
    EXPECT_EQ(text(at(session, "address")), c.address);
    EXPECT_TRUE(at(session, "directory").is_null());
    EXPECT_TRUE(at(session, "error").is_null());
    EXPECT_EQ(at(session, "expires"), invite.expires);
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(text(at(session, "id")).size(), 36u);
    if (c.running) {
      const auto requests = mod.requests();
      ASSERT_EQ(requests.size(), asked + 1);
      EXPECT_EQ(requests.back().target, kServerEntryPath);
      EXPECT_EQ(json::compact(test_support::parse_json(requests.back().body)),
                json::compact(json::object{{"ip", c.address}, {"name", kServerEntryName}}));
    }
    EXPECT_TRUE(joins_empty());
  }
  // The sessions of all six cases pile up, although each belongs to the same instance.
  EXPECT_EQ(session_count(), std::size(cases));
  // The listing sees them as they were recorded.
  auto listed = multiplayer_sessions(sessions);
  ASSERT_TRUE(listed);
  for (const SessionInfo& info : *listed) EXPECT_EQ(info.status, "running");
}

// Each case stops at a different check and expects that check's own sentence, which also pins the
// order of the checks.
TEST_F(Join, RefusalsLeaveNoSessionAndNoPendingJoin) {
  relay::Invite other_relay = invitation("relay", "", 0);
  other_relay.endpoint = "wss://relay.other.example/realy";
  other_relay.room = "room";
  other_relay.token = std::string(64, 't');
  other_relay.version = "1.19";  // the endpoint is refused first
  // Also used with the unknown instance "gone". Its version would be refused as well, so the
  // sentence expected there shows that the instance is looked up first.
  relay::Invite newer = invitation("direct", "play.example", 25565);
  newer.version = "1.20.2";
  // The base of the two expiries on either side of the limit: now + 29100 gets as far as the
  // version comparison, now + 29101 is refused as expired.
  const std::uint64_t now = relay::now();
  // "1.20.10" begins with "1.20.1", so a comparison by prefix would wrongly let it through.
  relay::Invite longer = invitation("direct", "play.example", 25565);
  longer.version = "1.20.10";
  struct Case {
    std::string name;
    std::string code;
    std::string id;
    std::string sentence;
  } cases[] = {
      {"another relay", code_of(other_relay), "inst", std::string(kOtherRelay)},
      {"last digit", code_of(newer), "inst", "版本不匹配：房主使用 1.20.2，当前实例为 1.20.1"},
      {"longer version", code_of(longer), "inst", version_mismatch("1.20.10", "1.20.1")},
      {"host and port in the host", code_of(invitation("direct", "play.example:25565", 25565)),
       "inst", std::string(relay::kAddressInvalid)},
      {"not a code", "hello", "inst", std::string(relay::kNotACode)},
      {"terracotta code damaged", "VLT1-***", "inst", std::string(terracotta::kCodeEncoding)},
      // The furthest expiry a Terracotta code may carry is read; its version is then compared.
      {"terracotta code read",
       " " + *terracotta::encode_code("U/7KQ2-XW9M-4TZP-HB32", "1.20.2", now + 29100), "inst",
       std::string(terracotta::kVersionMismatch)},
      {"terracotta expiry too far",
       *terracotta::encode_code("U/7KQ2-XW9M-4TZP-HB32", "1.20.1", now + 29101), "inst",
       std::string(terracotta::kCodeExpired)},
      {"no instance", code_of(newer), "gone", std::string(state::kInstanceNotFound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = join(c.code, c.id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(session_count(), 0u);
    // Holds for both kinds of refusal: those before Joining::enter never took the key, those after
    // it gave the key back.
    EXPECT_TRUE(joins_empty());
  }
  // Comes last, because every later join on these sessions is refused once closing is set.
  sessions.set_closing();
  EXPECT_EQ(join(code_of(invitation("direct", "play.example", 25565))).error(), kClosingNoJoin);
}

TEST_F(Join, OneJoinPerInstanceIsSetUpAtATime) {
  // The temporary result dies at the end of this statement and frees the key, without which the
  // next enter would be refused.
  ASSERT_TRUE(Joining::enter(sessions, "inst"));  // entered and left again
  {
    auto pending = Joining::enter(sessions, "inst");
    ASSERT_TRUE(pending);
    const std::string code = code_of(invitation("direct", "play.example", 25565));
    // The key is held by `pending` and not by a real join, so the busy answer needs no timing.
    EXPECT_EQ(join(code).error(), kJoinBusy);
    EXPECT_EQ(session_count(), 0u);
  }
  EXPECT_TRUE(joins_empty());
  const std::string code = code_of(invitation("direct", "play.example", 25565));
  ASSERT_TRUE(join(code));
  // A running join session blocks nothing.
  ASSERT_TRUE(join(code));
  // Each join gets a fresh id, so the same code joined twice makes two sessions.
  EXPECT_EQ(session_count(), 2u);
}

// Uses a real relay host and a real joiner with only the service faked. The "ping" goes from the
// player through the local entrance and the relay to the echo game, and comes back the same way.
TEST_F(Join, ARelayCodeOpensALocalEntranceToTheHost) {
  test_support::RelayFake relay_service;
  ASSERT_NE(relay_service.port(), 0);
  test_support::EchoGame game;
  auto hosted = loop.run(relay::host(std::string(net::kRelayService), "1.20.1", game.port(), 4));
  ASSERT_TRUE(hosted) << hosted.error();
  auto result = join(code_of(hosted->invite));
  ASSERT_TRUE(result) << result.error();
  const std::string address = text(at(*result, "address"));
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
  EXPECT_EQ(text(at(*result, "session", "network")), "relay");
  // No bridge was announced, so the game could not be asked; the join succeeds all the same.
  EXPECT_EQ(at(*result, "added_to_game"), false);
  test_support::Player player(address);
  ASSERT_TRUE(player.connected());
  ASSERT_TRUE(player.send("ping"));
  EXPECT_EQ(player.receive(4), "ping");
  EXPECT_TRUE(has_active(sessions));
}

// A P2P host whose handshake holds until `hold` runs, so a test can act
// while the joiner's test connection is open.
class HeldP2pHost {
 public:
  // Port 0 lets the system choose a free port, which port() then reports for the invitation. The
  // accept loop uses this object's members, so the object must outlive it.
  HeldP2pHost(test_support::Loop& loop, std::function<void()> hold)
      : acceptor_(loop.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        hold_(std::move(hold)) {
    asio::co_spawn(acceptor_.get_executor(), serve(), asio::detached);
  }
  // The acceptor is closed on its own executor, where serve uses it, and the destructor waits
  // until that has happened. This needs the loop to be running on another thread; if it were not,
  // the wait would never end.
  ~HeldP2pHost() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int handshakes() const { return handshakes_; }

 private:
  // Accepts until the acceptor is closed. as_tuple makes the closing arrive as an error value,
  // which ends the loop without an exception.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [error, connection] =
          co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // Each connection gets its own coroutine, so accepting does not wait for one session to
      // finish.
      asio::co_spawn(acceptor_.get_executor(), session(std::move(connection)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket connection) {
    if (!co_await p2p::authenticate(connection, *p2p::key(kKey), true)) co_return;
    // The old value is 0 for the first authenticated connection only, so `hold_` runs once. It
    // runs before the ready byte is sent, while the joiner is still waiting for it.
    if (handshakes_++ == 0) hold_();
    // A local of the coroutine, so the buffer stays valid while the write is awaited.
    const unsigned char ready = p2p::kGameReady;
    co_await asio::async_write(connection, asio::buffer(&ready, 1),
                               asio::as_tuple(asio::use_awaitable));
  }
  tcp::acceptor acceptor_;
  std::function<void()> hold_;
  std::atomic<int> handshakes_{0};
};

// The cancel sets the flag while the test connection is open. The host then sends its ready byte,
// p2p::join succeeds, and multiplayer_join finds the flag set and shuts the new entrance down.
TEST_F(Join, ACancelDuringTheP2pTestConnectionUndoesTheEntrance) {
  HeldP2pHost host(loop, [&] { ASSERT_TRUE(multiplayer_cancel_join(sessions, "inst")); });
  auto result = join(code_of(invitation("p2p", "127.0.0.1", host.port())));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kJoinCancelled);
  EXPECT_EQ(host.handshakes(), 1);  // the test connection finished first
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(joins_empty());
  EXPECT_FALSE(has_active(sessions));

  // Without a cancel the same host is joined.
  HeldP2pHost open(loop, [] {});
  auto joined = join(code_of(invitation("p2p", "127.0.0.1", open.port())));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(text(at(*joined, "session", "network")), "p2p");
}

// The same pause as in the cancel test, but with stop_all begun inside it: the join must see the
// closing and undo itself, and the quit must then finish without an error.
TEST_F(Join, QuittingWhileAJoinIsSetUpWaitsForItAndLeavesNothing) {
  std::promise<void> quit_started;
  auto quit_seen = quit_started.get_future();
  // Declared before the host, as is the promise, so that both outlive the callback that writes to
  // them.
  std::future<Result<void>> quit;
  HeldP2pHost host(loop, [&] {
    // The quit begins while the test connection is open; the join must
    // hold it up until it has undone its entrance.
    quit = asio::co_spawn(loop.context(), stop_all(sessions, *state), asio::use_future);
    // Holding on until the closing is visible keeps the join from passing its own check before the
    // quit has got that far.
    EXPECT_TRUE(eventually([&] { return sessions.closing(); }));
    quit_started.set_value();
  });
  auto result = join(code_of(invitation("p2p", "127.0.0.1", host.port())));
  // Makes sure the callback has finished assigning `quit` before this thread reads it.
  quit_seen.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kJoinCancelled);
  // A bounded wait, so a quit that hangs fails the test instead of blocking the whole run.
  ASSERT_EQ(quit.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(quit.get());
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(joins_empty());
  EXPECT_EQ(join(code_of(invitation("direct", "play.example", 25565))).error(), kClosingNoJoin);
}

// A host without a colon passes as it is, and a bare IPv6 address gains its brackets. Refused are
// a port inside the host, an address already in brackets, "1:2", which is no address, and one with
// a zone such as "%eth0".
TEST(JoinAddress, ADirectHostWithAColonMustBeAnIpv6Literal) {
  struct Case {
    std::string host;
    Result<std::string> address;
  } cases[] = {
      {"play.example", "play.example:25565"},
      {"203.0.113.5", "203.0.113.5:25565"},
      {"::1", "[::1]:25565"},
      {"::ffff:1.2.3.4", "[::ffff:1.2.3.4]:25565"},
      {"play.example:25565", fail(std::string(relay::kAddressInvalid))},
      {"[::1]", fail(std::string(relay::kAddressInvalid))},
      {"1:2", fail(std::string(relay::kAddressInvalid))},
      {"fe80::1%eth0", fail(std::string(relay::kAddressInvalid))},
  };
  for (const Case& c : cases) EXPECT_EQ(direct_address(c.host, 25565), c.address) << c.host;
}

}  // namespace
}  // namespace multiplayer
