// The companion-bridge commands through the line protocol of the built core:
// against a plain-HTTP stand-in for the mod, and end to end against the
// fake game's own bridge in a game the core launched.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/instances/archives.h"
#include "core/instances/game_bridge.h"
#include "core/instances/game_bridge_commands.h"
#include "core/instances/instance_delete.h"
#include "core/net/http_messages.h"
#include "core/state/app_state.h"
#include "tests/support/bridge_fake.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"

namespace rpc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::at;
using test_support::error_of;
using test_support::result_of;
using test_support::text;
using test_support::write_file;

namespace {

TEST(BridgeCommands, StatusReadsTheFileAndRequestsReachOnlyTheAnnouncedLoopbackPort) {
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  const fs::path game = session.home() / "game";
  fs::create_directories(game);
  {
    // The inner block destroys this process's state before the core opens the same data folder.
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back({.id = "inst",
                              .name = "I",
                              .version = "1.20.1",
                              .loader = "Fabric",
                              .game_dir = game.string()});
    }));
  }
  session.start();
  test_support::BridgeFake mod;

  // A missing bridge file is not a failure for status: the reason is a member of the result. The
  // commands in the loop below need the mod and do fail.
  EXPECT_EQ(session.ask("game_bridge_status", {{"id", "inst"}}),
            result_of(json::object{{"error", instances::kNoBridgeFile},
                                   {"port", nullptr},
                                   {"ready", false},
                                   {"running", false}}));
  for (const char* command : {"game_bridge_health", "game_bridge_state", "game_bridge_events",
                              "game_bridge_open_lan", "game_bridge_close_lan"}) {
    EXPECT_EQ(session.ask(command, {{"id", "inst"}}), error_of(instances::kBridgeNotReady))
        << command;
    // An unknown instance and a missing id have errors of their own, so neither is mistaken for a
    // bridge that is not ready.
    EXPECT_EQ(session.ask(command, {{"id", "gone"}}), error_of(state::kInstanceNotFound))
        << command;
    EXPECT_EQ(session.ask(command, json::object()), error_of("Invalid or missing argument: id"));
  }
  EXPECT_EQ(session.ask("game_bridge_status", {{"id", "gone"}}),
            error_of(state::kInstanceNotFound));
  // The address and name are checked before the bridge file is looked for.
  EXPECT_EQ(session.ask("game_bridge_add_server", {{"id", "inst"}, {"ip", " \n "}}),
            error_of(instances::kServerAddressInvalid));
  // The address "a" is acceptable here, so the tab in the name is what gets refused.
  EXPECT_EQ(session.ask("game_bridge_add_server", {{"id", "inst"}, {"ip", "a"}, {"name", "a\tb"}}),
            error_of(instances::kServerNameInvalid));
  EXPECT_EQ(session.ask("game_bridge_add_server", {{"id", "inst"}}),
            error_of("Invalid or missing argument: ip"));

  mod.announce(game);
  EXPECT_EQ(session.ask("game_bridge_status", {{"id", "inst"}}),
            result_of(json::object{{"host", "127.0.0.1"},
                                   {"mod", "Vantlock_game"},
                                   {"pid", nullptr},
                                   {"port", mod.port()},
                                   {"ready", true},
                                   {"running", false},
                                   {"version", 1}}));
  EXPECT_TRUE(mod.requests().empty());  // status never asks the mod

  EXPECT_EQ(session.ask("game_bridge_health", {{"id", "inst"}}),
            result_of(json::object{{"ok", true}}));
  EXPECT_TRUE(at(session.ask("game_bridge_state", {{"id", "inst"}}), "result").is_object());
  // A null `since` counts as 0, as the request log shows further down.
  EXPECT_TRUE(at(session.ask("game_bridge_events", {{"id", "inst"}, {"since", nullptr}}), "result")
                  .is_object());
  // This is the largest unsigned 64-bit number. It must arrive digit for digit, which a signed or
  // floating-point step on the way would spoil.
  EXPECT_TRUE(
      at(session.ask("game_bridge_events", {{"id", "inst"}, {"since", 18446744073709551615ull}}),
         "result")
          .is_object());
  // A negative number is refused before a request is made, so it does not appear in the log.
  EXPECT_EQ(session.ask("game_bridge_events", {{"id", "inst"}, {"since", -1}}),
            error_of("Invalid or missing argument: since"));
  EXPECT_TRUE(at(session.ask("game_bridge_open_lan", {{"id", "inst"}}), "result").is_object());
  EXPECT_TRUE(at(session.ask("game_bridge_close_lan", {{"id", "inst"}}), "result").is_object());
  // The address is trimmed, and a name of nothing but spaces is dropped, so the body in `log[6]`
  // has the address alone.
  EXPECT_TRUE(at(session.ask("game_bridge_add_server",
                             {{"id", "inst"}, {"ip", " play.example:25565 "}, {"name", "   "}}),
                 "result")
                  .is_object());
  auto log = mod.requests();
  // Health, state, two for events, open, close and add make seven; the calls refused earlier sent
  // nothing. The assertion also keeps the loop inside `expected`, which has seven rows.
  ASSERT_EQ(log.size(), 7u);
  const std::pair<const char*, const char*> expected[] = {
      {"GET", "/v1/health"},         {"GET", "/v1/state"},
      {"GET", "/v1/events?since=0"}, {"GET", "/v1/events?since=18446744073709551615"},
      {"POST", "/v1/lan/open"},      {"POST", "/v1/lan/close"},
      {"POST", "/v1/servers/add"}};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, expected[i].first);
    EXPECT_EQ(log[i].target, expected[i].second);
    EXPECT_EQ(log[i].authorization, "");  // a game the core did not start has no token
  }
  // A POST without arguments still carries an empty JSON object.
  EXPECT_EQ(log[4].body, "{}");
  EXPECT_EQ(log[6].body, R"({"ip":"play.example:25565"})");

  // The two replies separate the failures: an error status is reported with its number, and a body
  // that is not JSON is reported as an invalid reply.
  mod.reply({.status = 500});
  EXPECT_EQ(session.ask("game_bridge_health", {{"id", "inst"}}),
            error_of(net::http(500, instances::kBridgeRequestContext)));
  mod.reply({.body = "not json"});
  EXPECT_EQ(session.ask("game_bridge_open_lan", {{"id", "inst"}}),
            error_of(instances::kBridgeReplyInvalid));

  // Status repeats the host from the file and calls the bridge ready; the loopback rule is applied
  // when a request is about to be made.
  write_file(game / "vantlock-bridge.json", R"({"host":"192.168.1.5","port":25570,"pid":9})");
  json::value status = at(session.ask("game_bridge_status", {{"id", "inst"}}), "result");
  EXPECT_EQ(at(status, "ready"), true);
  EXPECT_EQ(at(status, "host"), "192.168.1.5");
  EXPECT_EQ(at(status, "pid"), 9);
  EXPECT_EQ(session.ask("game_bridge_health", {{"id", "inst"}}),
            error_of(instances::kBridgeNotLoopback));
  write_file(game / "vantlock-bridge.json", R"({"port":0})");
  EXPECT_EQ(session.ask("game_bridge_close_lan", {{"id", "inst"}}),
            error_of(instances::kBridgePortInvalid));
  // The content is valid JSON with a usable port, so the file's size of more than 5000 bytes is
  // the reason it is not accepted.
  write_file(game / "vantlock-bridge.json",
             R"({"port":25570,"pad":")" + std::string(5000, 'x') + "\"}");
  EXPECT_EQ(at(session.ask("game_bridge_status", {{"id", "inst"}}), "result", "ready"), false);
  EXPECT_EQ(session.ask("game_bridge_health", {{"id", "inst"}}),
            error_of(instances::kBridgeNotReady));
}

// The token the game was started with, read from its environment.
std::string token_of(std::int64_t pid) {
  // Linux shows a process's starting environment here as NAME=value entries, each closed by a zero
  // byte, so the value runs from the end of the name to the next zero. The text is empty if the
  // variable is not there.
  const std::string environment =
      test_support::read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string name = "VANTLOCK_BRIDGE_TOKEN=";
  const auto at = environment.find(name);
  if (at == std::string::npos) return "";
  return environment.substr(at + name.size(), environment.find('\0', at) - at - name.size());
}

// Whether any file under `root` holds `secret`.
bool written_anywhere(const fs::path& root, const std::string& secret) {
  // Goes through the content of the files, so a token in a log or a saved state would be found
  // too.
  for (const auto& [path, entry] : test_support::listing(root))
    if (entry.find(secret) != std::string::npos) return true;
  return false;
}

// Runs the same commands against a real child process over two launches. It follows where the
// token may be found, what is refused while the game runs, and what remains after it has stopped.
TEST(BridgeCommands, AGameTheCoreLaunchedAnswersItsBridgeWithTheTokenOfItsRun) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_online(fake);
  // The release's client jar is the fake game itself, so the ordinary installation yields a game
  // whose behaviour the test controls.
  test_support::serve_release(
      fake, test_support::make_release(
                {.version = "1.20.1",
                 .assets = 4,
                 .libraries = 2,
                 .client_jar = test_support::read_file(test_support::fake_game_jar()),
                 .main_class = test_support::kFakeGameMainClass}));
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();

  // The command answers before the installation is done; the instance's id comes with the later
  // event.
  ASSERT_TRUE(at(session.ask("install_instance",
                             {{"name", "Main"}, {"version", "1.20.1"}, {"loader", "vanilla"}}),
                 "result")
                  .is_string());
  const std::string id =
      text(at(session.event("instance-installed", 90s), "payload", "instance", "id"));
  ASSERT_FALSE(id.empty());
  const fs::path game = session.data() / "instances" / id;
  // The fake game reads its instructions from its own folder, so they must be there before the
  // first launch.
  write_file(game / "fake-game.txt", "bridge\nwait\n");

  // Launches and waits for the run's bridge file; its status.
  std::int64_t previous_pid = 0;
  auto launch = [&]() -> json::value {
    EXPECT_EQ(session.ask("launch_instance", {{"id", id}}, 60s), result_of(nullptr));
    // A successful launch does not mean that the bridge is up. The wait asks up to 600 times, 50
    // ms apart, which is at least 30 seconds.
    for (int attempt = 0; attempt < 600; ++attempt) {
      json::value status = at(session.ask("game_bridge_status", {{"id", id}}), "result");
      // The file of an earlier run stays behind and would look ready at once, so its pid must also
      // differ from the last one. In the first run a missing pid counts as 0, equals
      // `previous_pid` and keeps the wait going.
      if (at(status, "ready") == true &&
          json::as_int(at(status, "pid")).value_or(0) != previous_pid)
        return status;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the game wrote no bridge file";
    return nullptr;
  };
  // Waits for the exit event as well, since the checks that follow need a game that has ended and
  // not one still stopping.
  auto stop = [&] {
    EXPECT_EQ(session.ask("stop_instance", {{"id", id}}), result_of(nullptr));
    session.event("game-exit", 30s);
  };

  json::value status = launch();
  EXPECT_EQ(at(status, "running"), true);
  EXPECT_EQ(at(status, "mod"), "Vantlock_game");
  EXPECT_EQ(at(status, "version"), 3);
  const std::int64_t pid = json::as_int(at(status, "pid")).value_or(0);
  const std::string token = token_of(pid);
  // The token is 64 lower-case hex digits, enough for 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;

  // The fake game's bridge sends back the path, query and body it received, which shows what the
  // core really sent.
  EXPECT_EQ(at(session.ask("game_bridge_health", {{"id", id}}), "result", "path"), "/v1/health");
  EXPECT_EQ(at(session.ask("game_bridge_events", {{"id", id}, {"since", 5}}), "result", "query"),
            "since=5");
  json::value added = session.ask("game_bridge_add_server",
                                  {{"id", id}, {"ip", "friend.example"}, {"name", "Friend"}});
  EXPECT_EQ(test_support::parse_json(text(at(added, "result", "body"))),
            (json::object{{"ip", "friend.example"}, {"name", "Friend"}}));

  // The token lives in the game's environment only.
  EXPECT_EQ(test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline").find(token),
            std::string::npos);
  // By now the launch and three bridge requests are over, so whatever they wrote is part of the
  // search.
  EXPECT_FALSE(written_anywhere(session.home(), token));
  EXPECT_EQ(session.process().error_output().find(token), std::string::npos);

  EXPECT_EQ(session.ask("archive_instance", {{"id", id}}),
            error_of(instances::kArchiveStopGameFirst));
  // The confirmation path is the right one, so the running game is the only reason left for the
  // refusal.
  EXPECT_EQ(session.ask("delete_instance", {{"id", id}, {"confirmation_path", game.string()}}),
            error_of(instances::kDeleteStopGameFirst));

  stop();
  status = at(session.ask("game_bridge_status", {{"id", id}}), "result");
  EXPECT_EQ(at(status, "ready"), true);  // the mod's file stays behind
  EXPECT_EQ(at(status, "running"), false);
  // The leftover file still passes the checks, but nothing listens on its port any more; the error
  // is therefore "unreachable" and not "not ready".
  EXPECT_EQ(session.ask("game_bridge_health", {{"id", id}}),
            error_of(instances::kBridgeUnreachable));

  // Has to be set before the launch, or the file of the first run would end the wait at once.
  previous_pid = pid;
  status = launch();
  const std::string second_token = token_of(json::as_int(at(status, "pid")).value_or(0));
  EXPECT_EQ(second_token.size(), 64u);
  // The token belongs to a run and not to the instance, so a second launch must bring a new one.
  // The state request then shows that the core uses it with the new game.
  EXPECT_NE(second_token, token);
  EXPECT_EQ(at(session.ask("game_bridge_state", {{"id", id}}), "result", "ok"), true);
  stop();
}

}  // namespace

}  // namespace rpc
