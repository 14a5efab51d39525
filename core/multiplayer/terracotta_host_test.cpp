// Hosting an opened LAN world as a Terracotta room, in a network namespace
// where the test announces the world as the game does.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

using namespace std::chrono_literals;
using test_support::error_text;

// Runs the real host() against a scripted fake Terracotta and a LAN announcement made by the test,
// then checks the returned handle, the requests the fake saw and the progress events. The fixture
// enters a fresh network namespace and only then builds Parts, whose announcer starts multicasting
// the echo game's port at once. Tests that get as far as the fake script its states with hosting()
// before calling host(). Each test that receives a running room ends it and runs shutdown() on the
// loop, so the clean-up is over before the fixture leaves the namespace.
constexpr std::string_view kRoom = "U/7KQ2-XW9M-4TZP-HB32";

// Signal 0 only asks whether the process exists. A process that has exited but has not been reaped
// still exists, so a zombie, state Z in its stat line, counts as gone as well.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold a ')', so the last one is sought;
  // the state letter is two characters on. In "42 (a) b) Z 1" the last ')' is at index 8 and the Z
  // at 10.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The game's LAN announcement of `port`, from a0, once a second while on.
class Announcer {
 public:
  explicit Announcer(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~Announcer() {
    // The loop must see the flag before the join, or the join would wait forever.
    on_ = false;
    thread_.join();
  }
  // Sends one datagram; for port 25565 its text is "[MOTD]A world[/MOTD][AD]25565[/AD]".
  void announce(std::uint16_t port) const {
    const std::string text = "[MOTD]A world[/MOTD][AD]" + std::to_string(port) + "[/AD]";
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Choosing the outgoing interface by its address makes the multicast leave through a0 instead
    // of leaving the choice to the routing table.
    in_addr from{};
    ::inet_pton(AF_INET, "10.77.0.1", &from);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kLanPort);
    ::inet_pton(AF_INET, "224.0.2.60", &group.sin_addr);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    ::close(fd);
  }
  // Silences the announcements while the thread keeps running. It is atomic because the test sets
  // it while run() reads it.
  std::atomic<bool> quiet{false};

 private:
  void run() {
    while (on_) {
      if (!quiet) announce(port_);
      // Ten short sleeps make up the second between announcements, so that the destructor waits
      // about 100 ms for the thread and not a whole second.
      for (int i = 0; i < 10 && on_; ++i) std::this_thread::sleep_for(100ms);
    }
  }
  std::uint16_t port_;
  std::atomic<bool> on_{true};
  // Declared last: members are initialised in this order, and run() reads the port and both flags
  // as soon as the thread starts.
  std::thread thread_;
};

// The namespace is entered before anything of the test starts a thread, so
// the runtime, the blocking pool and the fake Terracotta all live in it.
class TerracottaHost : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here with the later pointers still null; the test
  // body is then not run, but TearDown is.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    network = std::make_unique<test_support::VethNamespace>();
    ASSERT_TRUE(network->ready());
    inside = std::make_unique<test_support::InNamespace>(network->name());
    ASSERT_TRUE(inside->entered());
    parts = std::make_unique<Parts>();
  }
  // The reverse of SetUp: the threads and sockets in Parts end first, then the namespace is left,
  // then it is removed.
  void TearDown() override {
    parts.reset();
    inside.reset();
    network.reset();
  }

  // The order of the members matters: state and manifest are made from lab, app from state, and
  // the announcer needs the port of a game that already listens.
  struct Parts {
    Parts()
        : state(*state::AppState::create(lab.data())),
          app(std::make_shared<test_support::RecordingApp>(state)),
          manifest(lab.manifest()),
          announcer(game.port()) {}
    test_support::TerracottaLab lab;
    test_support::EchoGame game;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<test_support::RecordingApp> app;
    // The request carries only a pointer to it, so it is kept here, where it outlives the runs of
    // the loop.
    Manifest manifest;
    Announcer announcer;
    // Shared with the room through the request; a test sets it to true to play the end of the
    // hosted game.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    // The last member is destroyed first, so the loop goes while the objects its work may refer to
    // still exist.
    test_support::Loop loop;

    void hosting(std::string_view states) const {
      lab.scenario(std::string(R"({"host":)") + std::string(states) + "}");
    }
    // Blocks until the coroutine has its result. The cancel flag is new for each call and nobody
    // sets it, so a refusal seen here has another cause.
    Result<Running> host() {
      return loop.run(terracotta::host({.app = app,
                                        .instance = "instance-1",
                                        .job = "job-1",
                                        .cancel = std::make_shared<std::atomic<bool>>(false),
                                        .game_port = game.port(),
                                        .version = "1.20.1",
                                        .finished = finished,
                                        .manifest = &manifest}));
    }
  };

  std::unique_ptr<test_support::VethNamespace> network;
  std::unique_ptr<test_support::InNamespace> inside;
  std::unique_ptr<Parts> parts;
};

TEST_F(TerracottaHost, TheAnnouncedWorldBecomesARoomWhoseCodeCarriesItUntilTheGameEnds) {
  Parts& p = *parts;
  p.hosting(R"([{"state":"host-scanning"},{"state":"host-starting"},)"
            R"({"state":"host-ok","room":"U/7KQ2-XW9M-4TZP-HB32"}])");
  const auto began = std::chrono::steady_clock::now();
  auto running = p.host();
  ASSERT_TRUE(running) << running.error();
  // The world is heard early on, yet the whole 7 s window must pass, since a second world could
  // still announce itself until it closes.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kLanConfirmation);
  EXPECT_EQ(running->address, "127.0.0.1:" + std::to_string(p.game.port()));
  const auto invite = decode_code(running->code, relay::now());
  ASSERT_TRUE(invite) << invite.error();
  EXPECT_EQ(invite->room, kRoom);
  EXPECT_EQ(invite->version, "1.20.1");
  // The handle and the code must carry the same expiry, or host and guests would disagree on when
  // the room ends.
  EXPECT_EQ(invite->expires, running->expires);
  // The margin of 5 allows for the clock moving on between host() fixing the expiry and this
  // reading.
  EXPECT_NEAR(static_cast<double>(running->expires), static_cast<double>(relay::now() + 28800), 5);

  const auto requests = p.lab.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/state/scanning?player=Kestrove"),
            requests.end());
  // Each step is reported twice, as "message" to the multiplayer page and as "label" to the job;
  // both lists must hold the same three steps in the same order, with no repeats.
  std::vector<std::string> pages, job;
  for (const auto& [name, payload] : p.app->events()) {
    if (name == "multiplayer-peer-progress") {
      EXPECT_EQ(json::text_member(payload, "job"), "job-1");
      pages.emplace_back(*json::text_member(payload, "message"));
    } else if (name == "job-progress") {
      job.emplace_back(*json::text_member(payload, "label"));
    }
  }
  const std::vector<std::string> steps = {
      std::string(kConfirmingLan), std::string(kPreparingComponent), std::string(kOpeningRoom)};
  EXPECT_EQ(pages, steps);
  EXPECT_EQ(job, steps);

  // Leaves the room's monitoring time to run, so that a room wrongly ended soon after its start is
  // caught here.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(running->alive()) << running->last_error().value_or("");
  const pid_t fake = *p.lab.fake_pid();
  *p.finished = true;  // the hosted game ended
  EXPECT_TRUE(test_support::eventually([&] { return !running->alive(); }));
  // The end of the game is a normal end, so it leaves no error behind.
  EXPECT_EQ(running->last_error(), std::nullopt);
  EXPECT_TRUE(test_support::eventually([&] { return gone(fake); }));
  const auto after = p.lab.requests();
  // This must be the final request: no state poll may follow it.
  EXPECT_EQ(after.back(), "/state/ide");
  p.loop.run(running->shutdown());  // the clean-up has ended, too
}

TEST_F(TerracottaHost, AWorldThatStopsAnnouncingEndsTheRoom) {
  Parts& p = *parts;
  p.hosting(R"([{"state":"host-ok","room":"U/7KQ2-XW9M-4TZP-HB32"}])");
  auto running = p.host();
  ASSERT_TRUE(running) << running.error();
  // Silenced only after host() has succeeded, so the confirmation passes and the loss falls to the
  // running room. The fake goes on reporting the same room, which leaves the missing announcement
  // as the only reason to end.
  p.announcer.quiet = true;
  EXPECT_TRUE(test_support::eventually([&] { return !running->alive(); }, kLanForget + 5s));
  EXPECT_EQ(running->last_error(), kWorldNotHeard);
  p.loop.run(running->shutdown());
}

TEST_F(TerracottaHost, AnotherWorldDuringTheConfirmationFailsAtOnce) {
  Parts& p = *parts;
  // Only the announced number differs; nothing has to listen on that port. The sum is an int,
  // hence the cast back.
  Announcer other(static_cast<std::uint16_t>(p.game.port() + 1));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(p.host()), kOtherWorld);
  // A second world settles the matter, so the refusal must not wait for the 7 s to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kLanConfirmation);
  EXPECT_TRUE(p.lab.requests().empty());  // no Terracotta was started
}

TEST_F(TerracottaHost, AWorldNeverHeardFailsWhenTheConfirmationCloses) {
  Parts& p = *parts;
  p.announcer.quiet = true;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(p.host()), kWorldNotHeard);
  // Silence, unlike a second world, proves nothing until the window has closed.
  EXPECT_GE(std::chrono::steady_clock::now() - began, kLanConfirmation);
  EXPECT_TRUE(p.lab.requests().empty());
}

TEST_F(TerracottaHost, AnotherRoomAfterTheStartEndsTheRoom) {
  Parts& p = *parts;
  // The first entry opens the room, the second repeats it and must change nothing, and the third
  // names another room. The state stays "host-ok" throughout, so the monitor has to compare the
  // room as well.
  p.hosting(R"([{"state":"host-ok","room":"U/7KQ2-XW9M-4TZP-HB32"},)"
            R"({"state":"host-ok","room":"U/7KQ2-XW9M-4TZP-HB32"},)"
            R"({"state":"host-ok","room":"U/0000-0000-0000-0000"}])");
  auto running = p.host();
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(test_support::eventually([&] { return !running->alive(); }));
  EXPECT_EQ(running->last_error(), kSessionChanged);
  p.loop.run(running->shutdown());
  EXPECT_TRUE(gone(*p.lab.fake_pid()));
}

TEST_F(TerracottaHost, ARoomThatIsNoTextOrAnotherStateFailsAndEndsTheProcess) {
  Parts& p = *parts;
  // A room that is a number, a failure reported by Terracotta itself, and a state that belongs to
  // a guest: each has its own sentence.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"([{"state":"host-ok","room":12345}])", kNoRoom},
      {R"([{"state":"host-scanning"},{"state":"exception","type":4}])", kLanPortClosed},
      {R"([{"state":"guest-ok","url":"127.0.0.1:1"}])", kNotHosting},
  };
  // Every case goes through the full confirmation again, so the three take at least 21 s.
  for (const auto& [states, refusal] : cases) {
    p.hosting(states);
    EXPECT_EQ(error_text(p.host()), refusal) << states;
    // Checked without waiting: host() may return its error only after the process has ended.
    EXPECT_TRUE(gone(*p.lab.fake_pid())) << states;
  }
}

}  // namespace
}  // namespace multiplayer::terracotta
