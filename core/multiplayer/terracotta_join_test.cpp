// Joining a room through the fake Terracotta, and the monitor that keeps
// the join up.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/base/strict_json.h"
#include "core/multiplayer/terracotta_codes.h"
#include "core/multiplayer/terracotta_entrances.h"
#include "core/state/app_state.h"
#include "relay/clock.h"
#include "tests/support/echo_game.h"
#include "tests/support/error_text.h"
#include "tests/support/net_namespace.h"
#include "tests/support/recording_app.h"
#include "tests/support/terracotta_fake.h"

namespace multiplayer::terracotta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::error_text;
using test_support::TerracottaLab;

// Runs the real join() against a scripted fake Terracotta that forwards to an echo game, first
// through the opening of the entrance and then under the monitor that watches it. Joiner bundles
// the lab, the game, the application and the loop; guest() writes the script and must come before
// the join() that starts the fake. The monitor tests let the scripted states move on after the
// join and read alive() and last_error() from the handle. Where a join succeeds, the test ends it
// with shutdown() on the same loop.
constexpr std::string_view kRoom = "U/7KQ2-XW9M-4TZP-HB32";

// True as well for a zombie, which still answers signal 0 although it has exited.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The search runs from the end because the command name before it may contain a ')' too.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Compares the whole line, so the query and its percent-encoding must match to the letter.
bool requested(const TerracottaLab& lab, std::string_view line) {
  for (const auto& request : lab.requests())
    if (request == line) return true;
  return false;
}

// A lab, a state and the application around it; constructed in the
// network namespace of the test when it enters one first.
struct Joiner {
  // The members are initialised in the order they are declared, so the lab exists before the state
  // and the manifest that are made from it.
  Joiner()
      : state(*state::AppState::create(lab.data())),
        app(std::make_shared<test_support::RecordingApp>(state)),
        manifest(lab.manifest()) {}

  // Blocks until the join has its result. The default version is the one that a test with a
  // versioned code has to differ from.
  Result<Joined> join(std::string code, std::string version = "1.20.1") {
    return loop.run(terracotta::join({.app = app,
                                      .instance = "instance-1",
                                      .version = std::move(version),
                                      .code = std::move(code),
                                      .cancel = std::make_shared<std::atomic<bool>>(false),
                                      .manifest = &manifest}));
  }
  // Scripts the guest's states after the join asked for the room.
  void guest(std::string_view states, std::string_view more = "") {
    // With port 4000 the script reads {"game_port":4000,"guest":[...]}. `more` is put straight
    // after the list, so it has to begin with its own comma.
    lab.scenario(R"({"game_port":)" + std::to_string(game.port()) + R"(,"guest":)" +
                 std::string(states) + std::string(more) + "}");
  }

  TerracottaLab lab;
  test_support::EchoGame game;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<test_support::RecordingApp> app;
  // join() gets only a pointer to it, so it has to outlive the call.
  Manifest manifest;
  // Destroyed first, as the last member, while the lab and the application are still there.
  test_support::Loop loop;
};

TEST(TerracottaJoin, ABareRoomJoinsThroughTheLocalEntranceUntilShutDown) {
  Joiner joiner;
  joiner.guest(
      R"([{"state":"guest-connecting"},{"state":"guest-ok","url":"127.0.0.1:{forward}"}])");
  // Spaces around the code and lower case are accepted; the request checked below shows the room
  // in upper case, with its slash sent as %2F.
  auto joined = joiner.join("  u/7kq2-xw9m-4tzp-hb32 ");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(joined->address.starts_with("127.0.0.1:")) << joined->address;
  EXPECT_EQ(joined->running.address, joined->address);
  // A guest has no code of its own to hand out, so the handle's code stays empty.
  EXPECT_EQ(joined->running.code, "");
  // A bare room carries no expiry, so the join counts one from the present; the margin of 5 covers
  // the time the join takes.
  EXPECT_NEAR(static_cast<double>(joined->expires), static_cast<double>(relay::now() + 28800), 5);
  EXPECT_TRUE(
      requested(joiner.lab, "/state/guesting?room=U%2F7KQ2-XW9M-4TZP-HB32&player=Kestrove"));

  // Goes through the entrance to the echo game and back, which shows that the address really leads
  // to the game and does not merely accept a connection.
  test_support::Player player(joined->address);
  ASSERT_TRUE(player.connected());
  ASSERT_TRUE(player.send("hello game"));
  EXPECT_EQ(player.receive(10), "hello game");

  std::vector<std::string> messages;
  // A join belongs to no job, so its events have an empty "job", and a "job-progress" event would
  // fail the name check.
  for (const auto& [name, payload] : joiner.app->events()) {
    EXPECT_EQ(name, "multiplayer-peer-progress");
    EXPECT_EQ(json::text_member(payload, "instance"), "instance-1");
    EXPECT_EQ(json::text_member(payload, "job"), "");
    messages.emplace_back(*json::text_member(payload, "message"));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{std::string(kPreparingComponent),
                                                std::string(kHolePunching)}));

  std::this_thread::sleep_for(2500ms);  // a few state polls
  EXPECT_TRUE(joined->running.alive());
  // Read while the process still runs, to look for that same process after the shutdown.
  const pid_t fake = *joiner.lab.fake_pid();
  joiner.loop.run(joined->running.shutdown());
  EXPECT_FALSE(joined->running.alive());
  // A shutdown that was asked for is no failure and leaves no error.
  EXPECT_EQ(joined->running.last_error(), std::nullopt);
  EXPECT_TRUE(requested(joiner.lab, "/state/ide"));
  // No waiting here: shutdown() must not finish before the process has ended.
  EXPECT_TRUE(gone(fake));
}

TEST(TerracottaJoin, GuestStatesOtherThanALocalEntranceAreRefusedAndEndTheProcess) {
  Joiner joiner;
  // Listening and closing at once yields a port number on which nothing answers, for the refused
  // connection below.
  std::uint16_t closed = 0;
  ::close(test_support::listen_on_loopback_port(closed));
  // The url cases part the sentences: a well-formed address that is not loopback, or has port 0,
  // is not a local entrance; a number is no entrance at all; and "localhost" is invalid because
  // the host has to be a numeric address.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"([{"state":"guest-starting"},{"state":"exception","type":0}])", kNoDirect},
      {R"([{"state":"exception","type":4}])", kLanPortClosed},
      {R"([{"state":"guest-ok","url":"192.168.1.2:25565"}])", kNotLocalEntrance},
      {R"([{"state":"guest-ok","url":"127.0.0.1:0"}])", kNotLocalEntrance},
      {R"([{"state":"guest-ok","url":5}])", kNoEntrance},
      {R"([{"state":"guest-ok","url":"localhost:25565"}])", kBadEntrance},
      {R"([{"state":"guest-ok","url":"127.0.0.1:)" + std::to_string(closed) + R"("}])",
       kEntranceRefused},
      {R"([{"state":"host-ok","room":"U/0000-0000-0000-0000"}])", kNotJoining},
      {R"([{"state":7}])", kNotJoining},
  };
  // The same Joiner serves all cases, with a new script each time, so a process left over from one
  // case could disturb the next.
  for (const auto& [states, refusal] : cases) {
    joiner.guest(states);
    EXPECT_EQ(error_text(joiner.join(std::string(kRoom))), refusal) << states;
    EXPECT_TRUE(gone(*joiner.lab.fake_pid())) << states;
  }
}

TEST(TerracottaJoin, ACodeForAnotherVersionStartsNothing) {
  Joiner joiner;
  // Valid for another 600, so the version is the only thing wrong with the code.
  const auto code = encode_code(kRoom, "1.19.4", relay::now() + 600);
  EXPECT_EQ(error_text(joiner.join(*code)), kVersionMismatch);
  // Only the last character differs from the good room, 3 for 2, which is enough to break the
  // checksum.
  EXPECT_EQ(error_text(joiner.join("U/7KQ2-XW9M-4TZP-HB33")), kRoomChecksum);
  // Without a pid no fake was ever started: both codes are refused before any process is.
  EXPECT_FALSE(joiner.lab.fake_pid());
}

TEST(TerracottaMonitor, TwoSilentPollsAreForgivenAndAThirdEndsTheJoin) {
  Joiner joiner;
  // The first entry serves the join itself, the two silent ones fall to the monitor, and the
  // answer after them must clear the count. The last entry has to go on being given for the join
  // to stay up.
  joiner.guest(
      R"([{"state":"guest-ok","url":"127.0.0.1:{forward}"},{"silent":true},{"silent":true},)"
      R"({"state":"guest-ok","url":"127.0.0.1:{forward}"}])");
  auto kept = joiner.join(std::string(kRoom));
  ASSERT_TRUE(kept) << kept.error();
  // Long enough to get past both silent polls and into the good answers that follow.
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(kept->running.alive()) << kept->running.last_error().value_or("");
  joiner.loop.run(kept->running.shutdown());

  // Here the silence is the last entry, so it goes on and the third unanswered poll is reached.
  joiner.guest(R"([{"state":"guest-ok","url":"127.0.0.1:{forward}"},{"silent":true}])");
  auto dropped = joiner.join(std::string(kRoom));
  ASSERT_TRUE(dropped) << dropped.error();
  // Longer than the default wait, since three polls in a row must go unanswered first.
  EXPECT_TRUE(test_support::eventually([&] { return !dropped->running.alive(); }, 15s));
  EXPECT_EQ(dropped->running.last_error(), kSilent);
  joiner.loop.run(dropped->running.shutdown());
  EXPECT_TRUE(gone(*joiner.lab.fake_pid()));
}

TEST(TerracottaMonitor, AnotherEntranceOrAnEndedProcessEndsTheJoin) {
  {
    Joiner joiner;
    // Both states are "guest-ok" on loopback; only the port changes, to 1. The game is connected
    // to the old address, so a new one must end the join.
    joiner.guest(
        R"([{"state":"guest-ok","url":"127.0.0.1:{forward}"},{"state":"guest-ok","url":"127.0.0.1:1"}])");
    auto joined = joiner.join(std::string(kRoom));
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_TRUE(test_support::eventually([&] { return !joined->running.alive(); }));
    EXPECT_EQ(joined->running.last_error(), kSessionChanged);
    joiner.loop.run(joined->running.shutdown());
    EXPECT_TRUE(gone(*joiner.lab.fake_pid()));
  }
  {
    // A new lab and a new fake, so nothing of the first case carries over.
    Joiner joiner;
    joiner.guest(R"([{"state":"guest-ok","url":"127.0.0.1:{forward}"}])");
    auto joined = joiner.join(std::string(kRoom));
    ASSERT_TRUE(joined) << joined.error();
    ::kill(*joiner.lab.fake_pid(), SIGKILL);
    EXPECT_TRUE(test_support::eventually([&] { return !joined->running.alive(); }));
    // A process that dies is reported as such, not as one that has fallen silent.
    EXPECT_EQ(joined->running.last_error(), kProcessEnded);
    // Still run after the join has ended by itself, so that the clean-up completes before the loop
    // is destroyed.
    joiner.loop.run(joined->running.shutdown());
  }
}

TEST(TerracottaMonitor, AShutdownIsBoundedWhenTerracottaNoLongerAnswers) {
  Joiner joiner;
  // The fault is added through `more`; the join itself succeeds, and the trouble only shows at the
  // shutdown.
  joiner.guest(R"([{"state":"guest-ok","url":"127.0.0.1:{forward}"}])", R"(,"fault":"hang-idle")");
  auto joined = joiner.join(std::string(kRoom));
  ASSERT_TRUE(joined) << joined.error();
  const auto began = std::chrono::steady_clock::now();
  joiner.loop.run(joined->running.shutdown());
  // The extra second is slack for ending the process once the wait is over.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kShutdownWait + 1s);
  // The process must be gone even though it never answered.
  EXPECT_TRUE(gone(*joiner.lab.fake_pid()));
}

// Terracotta may name the entrance as a bare "127.0.0.1", the game's
// default port; the monitor must see that same entrance as unchanged.
TEST(TerracottaMonitor, ABareLoopbackEntranceStaysTheSameEntrance) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  test_support::VethNamespace lab;  // its own port 25565
  ASSERT_TRUE(lab.ready());
  // Entered before the Joiner is built, so its sockets and the fake belong to the namespace; they
  // are also destroyed before it is left.
  test_support::InNamespace inside(lab.name());
  ASSERT_TRUE(inside.entered());
  Joiner joiner;
  // The url has no port to fill in, so the fake is told to forward from 25565, the port that a
  // bare address stands for.
  joiner.guest(R"([{"state":"guest-ok","url":"127.0.0.1"}])", R"(,"forward_port":25565)");
  auto joined = joiner.join(std::string(kRoom));
  ASSERT_TRUE(joined) << joined.error();
  // The port is written out in the address, while the fake goes on naming it without one.
  // Comparing the raw texts would see a change and end the join.
  EXPECT_EQ(joined->address, "127.0.0.1:25565");
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(joined->running.alive()) << joined->running.last_error().value_or("");
  joiner.loop.run(joined->running.shutdown());
}

}  // namespace
}  // namespace multiplayer::terracotta
