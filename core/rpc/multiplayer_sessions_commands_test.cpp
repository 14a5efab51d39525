// The session commands and the exit while a dedicated server still saves,
// through the built core's line protocol: a real server start (the
// stand-in server jar run by the real JDK) from the loopback game service.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base/json.h"
#include "core/multiplayer/network_step.h"
#include "core/multiplayer/sessions.h"
#include "core/state/app_state.h"
#include "tests/support/core_session.h"
#include "tests/support/echo_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/server_jar.h"
#include "tests/support/stored_instances.h"
#include "tests/support/temp_dir.h"

namespace rpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::at;
using test_support::error_of;
using test_support::outcome;
using test_support::result_of;
using test_support::text;

// Each test runs the built core as a child process, sends it commands with ask(), and picks up
// later news with event(). A hosting start has two stages: the answer carries a job id or a
// refusal, and the outcome follows in an event. The two fixtures store an instance and its files
// before they start the core, one for an opened world and one for a dedicated server. The server
// tests depend on timing: the server's save must last longer than the core's own wait, so that a
// stop or an exit meets a server that is still saving.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kJava17 = "/usr/lib/jvm/java-17-openjdk-amd64";

TEST(SessionCommands, WithoutSessionsTheListIsEmptyAStopFindsNothingAndACancelIsIgnored) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();
  EXPECT_EQ(outcome(session.ask("multiplayer_sessions")), result_of(json::array()));
  // An unknown id is an error for a stop but a plain success for a cancel. A missing id, checked
  // further down, gives a third answer that names the argument.
  EXPECT_EQ(outcome(session.ask("multiplayer_stop", {{"id", "nope"}})),
            error_of(multiplayer::kNoSuchSession));
  EXPECT_EQ(outcome(session.ask("multiplayer_cancel_join", {{"id", "nope"}})), result_of(nullptr));
  EXPECT_EQ(outcome(session.ask("multiplayer_stop", json::object())),
            error_of("Invalid or missing argument: id"));
  // Nothing active: the end of input ends the core at once.
  session.process().close_input();
  EXPECT_EQ(session.process().wait(10s), 0);
}

// A vanilla instance whose world is open to LAN on a port the player typed
// (no companion mod answers), hosted directly.
class WorldSession : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so no test runs against a
  // half-built instance.
  void SetUp() override {
    ASSERT_TRUE(test_support::store_instances(session.data(), {{.id = kId,
                                                                .name = "Main",
                                                                .version = "1.20.1",
                                                                .loader = "vanilla",
                                                                .game_dir = game.string(),
                                                                .managed = false,
                                                                .created_at = 1}}));
    // Three members are enough for a version file here, because the tests of this fixture never
    // launch the game.
    test_support::write_file(game / "versions" / "1.20.1" / "1.20.1.json",
                             R"({"id":"1.20.1","type":"release","mainClass":"x"})");
    session.start();
  }
  // The start's final report.
  json::value host(std::uint16_t port) {
    // Returns one of three things: the whole answer if the core refused the request, null if the
    // events dried up, or the payload of the job's last report. Each test prints the value on a
    // mismatch, so a refusal shows up in the failure message.
    json::value started = session.ask("multiplayer_start", {{"request",
                                                             {{"instance", kId},
                                                              {"mode", "world"},
                                                              {"network", "direct"},
                                                              {"world", nullptr},
                                                              {"port", port},
                                                              {"max_players", 4},
                                                              {"memory_mb", 0},
                                                              {"address", "2001:db8::7"},
                                                              {"accept_eula", false},
                                                              {"offline_identity", false},
                                                              {"p2p_method", "auto"}}}});
    if (!at(started, "result").is_string()) return started;
    const std::string job = text(at(started, "result"));
    for (;;) {
      // The 30 s apply to each event and start again with the next one; they don't limit the whole
      // start.
      json::value event = session.event("job-progress", 30s);
      if (event.is_null()) return event;
      const json::value& payload = at(event, "payload");
      // Both conditions are needed: a report may belong to another job, and the job's own earlier
      // reports are not yet done. The payload is copied out before the event it refers to goes
      // away.
      if (text(at(payload, "id")) == job && at(payload, "done") == true) return payload;
    }
  }
  // Reads the first record only, which is enough because each test here starts a single session.
  json::value only_session() { return at(session.ask("multiplayer_sessions"), "result", 0); }

  test_support::CoreSession session{KESTROVE_CORE_EXE};
  // Must stay below session, since members are initialised in order of declaration and this one
  // asks session for its home.
  fs::path game = session.home() / "game";
};

TEST_F(WorldSession, AClosedGamePortEndsTheStartAndLeavesNothingActive) {
  // Opening a listener fills in the port, and closing it at once leaves a number that was just
  // free, so the core's connection to it is refused.
  std::uint16_t port = 0;
  ::close(test_support::listen_on_loopback_port(port));
  json::value report = host(port);
  EXPECT_EQ(at(report, "error"), json::value(multiplayer::kGamePortRefused)) << report;
  const json::value record = only_session();
  // A failed start still leaves a record in the list, with the same sentence as the job's report.
  EXPECT_EQ(text(at(record, "status")), "network-error");
  EXPECT_EQ(at(record, "error"), json::value(multiplayer::kGamePortRefused));
  // The failed record doesn't count as activity, so the core reports itself idle.
  EXPECT_EQ(at(session.ask("__can_release"), "result"), (json::value{{"idle", true}}));
}

TEST_F(WorldSession, ADirectRoomRunsWithItsIpv6AddressInBracketsAndStopsAtOnce) {
  // Here something does listen on the typed port, unlike in the test above, so the start gets past
  // the port check.
  test_support::EchoGame lan_world;
  json::value report = host(lan_world.port());
  EXPECT_EQ(at(report, "error"), json::value(nullptr)) << report;
  json::value record = only_session();
  EXPECT_EQ(text(at(record, "status")), "running");
  // An IPv6 address contains colons itself, so the brackets mark where it ends and the port
  // begins: port 40000 would give [2001:db8::7]:40000.
  EXPECT_EQ(text(at(record, "address")), "[2001:db8::7]:" + std::to_string(lan_world.port()));
  // Only a dedicated server has a folder of its own; an opened world has none to show.
  EXPECT_EQ(at(record, "directory"), json::value(nullptr));
  const std::string id = text(at(record, "id"));
  // The limit of 5 s holds the stop to being quick: there is no server process whose save it would
  // have to wait for.
  EXPECT_EQ(outcome(session.ask("multiplayer_stop", {{"id", id}}, 5s)), result_of(nullptr));
  // The stopped session stays in the list, so the record is read again rather than expected to
  // vanish.
  record = only_session();
  EXPECT_EQ(text(at(record, "status")), "stopped");
  EXPECT_EQ(text(at(record, "code")), "");
  session.process().close_input();
  EXPECT_EQ(session.process().wait(10s), 0);
}

// A vanilla instance with a save, hosted as a dedicated server whose save
// on "stop" takes `save_time`.
class ServerSession : public ::testing::Test {
 protected:
  // The service, the release and the instance all have to be in place before session.start() at
  // the end, because the core is given its environment there.
  void SetUp() override {
    // A skip in SetUp also skips the test body, so a machine without this JDK reports the tests as
    // skipped, not failed.
    if (!fs::exists(fs::path(kJava17) / "bin" / "java")) GTEST_SKIP() << "needs JDK 17";
    test_support::serve_online(fake);
    // save_time is read here, while the jar is built; changing it later in a test body would have
    // no effect on the server.
    release = test_support::make_release(
        {.version = "1.20.1",
         .assets = 4,
         .libraries = 2,
         .client_jar_bytes = 4096,
         .server_jar = test_support::build_server_jar({.save_time = save_time})});
    test_support::serve_release(fake, release);
    // Total and free memory in MiB, as the core will see them, which makes the result independent
    // of the real machine. The 512 MiB asked for in host() fit easily.
    endpoints.set_memory(16384, 8000);

    ASSERT_TRUE(test_support::store_instances(session.data(), {{.id = kId,
                                                                .name = "Main",
                                                                .version = "1.20.1",
                                                                .loader = "vanilla",
                                                                .game_dir = game.string(),
                                                                .managed = false,
                                                                .created_at = 1}}));
    test_support::write_file(game / "versions" / "1.20.1" / "1.20.1.json",
                             json::compact(release.version_file));
    test_support::write_file(game / "saves" / "World" / "level.dat", "level");
    // The pacing value shortens the core's waits, giving the 0.9 s that the stop test counts on.
    // With a wait longer than the 4 s save, the refusals checked below would not occur.
    session.start({{"JAVA_HOME", kJava17}, {"KESTROVE_TEST_PACING", "0.02"}});
  }

  // Starts the server and waits until its session runs; its id.
  std::string host() {
    // Port 0 leaves the choice of port to the core. The id returned at the end is the start's own
    // result, which also names the session.
    json::value started = session.ask("multiplayer_start", {{"request",
                                                             {{"instance", kId},
                                                              {"mode", "server"},
                                                              {"network", "direct"},
                                                              {"world", "World"},
                                                              {"port", 0},
                                                              {"max_players", 4},
                                                              {"memory_mb", 512},
                                                              {"address", "127.0.0.1"},
                                                              {"accept_eula", true},
                                                              {"offline_identity", true},
                                                              {"p2p_method", "auto"}}}});
    // ASSERT macros can't be used in a function that returns a value, so a failure is recorded and
    // an empty id returned, which the callers check with ASSERT_FALSE.
    if (!at(started, "result").is_string()) {
      ADD_FAILURE() << started;
      return "";
    }
    // The session event comes once the server is up, so its limit has to cover the download, the
    // copy of the save and the start of the JVM.
    json::value ready = session.event("multiplayer-session", 90s);
    if (ready.is_null()) {
      ADD_FAILURE() << "the server did not become ready";
      return "";
    }
    EXPECT_EQ(text(at(at(ready, "payload"), "status")), "running");
    return text(at(started, "result"));
  }
  // Looks the folder up by session id and returns an empty path when no record matches. The answer
  // is kept in a named value so that it outlives the loop over its array.
  fs::path server_folder(const std::string& id) {
    json::value listed = session.ask("multiplayer_sessions");
    for (const json::value& record : at(listed, "result").as_array())
      if (text(at(record, "id")) == id) return text(at(record, "directory"));
    return {};
  }
  // Signal 0 delivers nothing; kill() then only reports whether the process exists.
  bool alive() { return ::kill(session.process().pid(), 0) == 0; }

  std::chrono::milliseconds save_time = 4000ms;
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::GameRelease release;
  // Declared after the fake service, so it is destroyed before it: the service outlives the
  // session that uses it.
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game = session.home() / "game";
};

TEST_F(ServerSession, AStopAnswersTheSaveSentenceWhileTheServerSavesAndStoppedAfter) {
  const std::string id = host();
  ASSERT_FALSE(id.empty());
  const fs::path folder = server_folder(id);
  // The paced wait (0.9 s) is shorter than the save (4 s).
  EXPECT_EQ(outcome(session.ask("multiplayer_stop", {{"id", id}})),
            error_of(multiplayer::kServerStillSaving));
  // The refused stop has still taken effect: the server was told to stop, and the record shows it
  // on its way out.
  EXPECT_EQ(text(at(at(session.ask("multiplayer_sessions"), "result", 0), "status")), "stopping");
  EXPECT_FALSE(fs::exists(folder / "server-saved.txt"));
  json::value stopped;
  // Each refused stop waits about 0.9 s, so ten rounds cover roughly 9 s, well over the 4 s save.
  for (int round = 0; round < 10; ++round) {
    stopped = outcome(session.ask("multiplayer_stop", {{"id", id}}));
    if (stopped == result_of(nullptr)) break;
  }
  EXPECT_EQ(stopped, result_of(nullptr));
  // One line only, although the stop was asked for several times: the repeated commands wait for
  // the same save and don't send the server another "stop".
  EXPECT_EQ(test_support::read_file(folder / "server-saved.txt"), "stop\n");
  EXPECT_EQ(text(at(at(session.ask("multiplayer_sessions"), "result", 0), "status")), "stopped");
}

TEST_F(ServerSession, TheExitStaysWhileTheServerSavesThenSavesAndEnds) {
  const std::string id = host();
  ASSERT_FALSE(id.empty());
  const fs::path folder = server_folder(id);
  // Deleting the state file first means that its presence at the end proves the exit wrote it. The
  // error code overload keeps a failed removal from throwing.
  const fs::path state_file = session.data() / "state.json";
  std::error_code ignored;
  fs::remove(state_file, ignored);

  // The end of input is the request to exit; events can still be read from the core's output
  // afterwards.
  session.process().close_input();
  json::value refused = session.event("multiplayer-shutdown-error", 20s);
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(at(refused, "payload"), json::value(multiplayer::kServersKeptRunning));
  // Neither saved nor gone while the server saves; it was asked to, never killed.
  EXPECT_TRUE(alive());
  EXPECT_FALSE(fs::exists(folder / "server-saved.txt"));
  EXPECT_FALSE(fs::exists(state_file));

  // Nothing more is sent: after the refusal the core waits for the server by itself and then exits
  // with 0.
  EXPECT_EQ(session.process().wait(30s), 0);
  EXPECT_EQ(test_support::read_file(folder / "server-saved.txt"), "stop\n");
  EXPECT_TRUE(fs::exists(state_file));
}

}  // namespace
}  // namespace rpc
