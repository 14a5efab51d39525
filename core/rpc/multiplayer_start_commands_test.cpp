// Hosting starts through the built core's line protocol: the request's
// checks in order, the opened world's port from the companion mod (a
// stand-in, and the fake game's own bridge in a game the core launched), and
// dedicated servers prepared from the fake game service and run by the real
// java.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/instances/game_bridge.h"
#include "core/multiplayer/dedicated_server.h"
#include "core/multiplayer/hosting_request.h"
#include "core/multiplayer/hosting_start.h"
#include "core/multiplayer/lan_world.h"
#include "core/multiplayer/sessions.h"
#include "core/net/http_messages.h"
#include "core/net/transfer.h"
#include "core/state/app_state.h"
#include "core/state/records.h"
#include "core/worlds/save_lock.h"
#include "core/worlds/save_lookup.h"
#include "tests/support/bridge_fake.h"
#include "tests/support/core_session.h"
#include "tests/support/digests.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/server_jar.h"
#include "tests/support/status_servers.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::at;
using test_support::error_of;
using test_support::read_file;
using test_support::text;
using test_support::write_file;

namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The instance with a mod loader, needed for the one case where a server start is refused because
// the instance isn't vanilla.
constexpr const char* kModded = "1c2d3e4f-0000-4000-8000-000000000001";
// An address from a range reserved for documentation. The tests only expect it back in the
// session's address, joined to the port.
constexpr const char* kFriendAddress = "203.0.113.7";

// A loopback listener standing in for the game's LAN port; connections wait
// in its backlog.
class GamePort {
 public:
  // The zeroed address leaves the port at 0, so bind() lets the system pick a free one and
  // getsockname() tells which. Nothing calls accept(): the system completes connections itself and
  // queues them, which is enough for a check that the port is open.
  GamePort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 16);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket call reports the port in network byte order, so it is converted before anyone
    // compares or prints it.
    port_ = ntohs(address.sin_port);
  }
  // Closing the listener frees the port, so the object has to live as long as starts are expected
  // to reach it.
  ~GamePort() { ::close(socket_); }
  std::uint16_t port() const { return port_; }

 private:
  int socket_;
  std::uint16_t port_ = 0;
};

// One core over a data directory with a vanilla instance (its save "World"
// with a session.lock and a region file) and a modded one, and the game
// service serving release 1.20.1 with `server_jar` as its server download.
class Host {
 public:
  // Members are built in order of declaration, so the fake service, the session and the game path
  // exist before the release, whatever the initializer list suggests. Without a server_jar the
  // release is made with no server download given. The core is started last, when its state and
  // files are complete.
  explicit Host(std::optional<std::string> server_jar = std::nullopt)
      : release(test_support::make_release(
            {.version = "1.20.1", .assets = 1, .libraries = 1, .server_jar = server_jar})) {
    test_support::serve_release(fake, release);
    // Total and free memory in MiB. The heap limit expected of the server further down, 4464 MiB,
    // follows from the 6000 free and not from the 16384 asked for: it is 1536 less.
    endpoints.set_memory(16384, 6000);
    auto state = state::AppState::create(session.data());
    EXPECT_TRUE(state) << state.error();
    // Replaces the whole instance list, so the core knows exactly these two instances.
    auto add_instances = [&](state::Database& db) {
      db.instances = {{.id = kId,
                       .name = "Main",
                       .version = "1.20.1",
                       .loader = "vanilla",
                       .game_dir = game.string(),
                       .managed = true,
                       .created_at = 1},
                      {.id = kModded,
                       .name = "Modded",
                       .version = "1.20.1",
                       .loader = "Fabric",
                       .game_dir = (session.home() / "modded").string(),
                       .managed = true,
                       .created_at = 2}};
    };
    EXPECT_TRUE((*state)->update_db_blocking(add_instances));
    write_file(session.data() / "cache" / "versions" / "1.20.1" / "1.20.1.json",
               release.installed.at("versions/1.20.1/1.20.1.json"));
    write_file(save() / "level.dat", "level");
    // Present so that a test can see it left out: the server's copy of the world is expected to
    // hold level.dat and the region file but no session.lock.
    write_file(save() / "session.lock", "");
    write_file(save() / "region" / "r.0.0.mca", "region");
    session.start();
  }

  // Only builds the path; the save need not exist, which the tests of bad saves make use of.
  fs::path save(std::string_view name = "World") const { return game / "saves" / name; }

  // A request with these members changed (a null value removes one).
  static json::value request(const json::object& changes = {}) {
    // The defaults describe an opened world shared over the relay, with port 0 for no typed port
    // and memory 0 for no stated amount. They have no "world" or "address", so cases about those
    // two being absent need no change.
    json::object request{
        {"instance", kId},  {"mode", "world"}, {"network", "relay"},   {"port", 0},
        {"max_players", 8}, {"memory_mb", 0},  {"accept_eula", false}, {"offline_identity", false}};
    // Any other value replaces a default or adds a member. Because null means removal, a null
    // can't be sent as a member's value through here.
    for (const auto& [key, value] : changes) {
      if (value.is_null())
        request.erase(key);
      else
        request[key] = value;
    }
    return request;
  }
  // Merges the changes over the server defaults first and hands the result to request(). A null
  // therefore still works: {"world", nullptr} overwrites "World" here and is then erased there.
  static json::value server_request(const json::object& changes = {}) {
    json::object all{{"mode", "server"},        {"network", "direct"}, {"address", kFriendAddress},
                     {"accept_eula", true},     {"world", "World"},    {"memory_mb", 16384},
                     {"offline_identity", true}};
    for (const auto& [key, value] : changes) all[key] = value;
    return request(all);
  }

  // Reduces the reply to its result or error, in the form that error_of() and result_of() build
  // for comparison.
  json::value answer(const json::value& request) {
    return test_support::outcome(session.ask("multiplayer_start", {{"request", request}}));
  }
  // For requests that should be accepted. The returned id names the job and, if the start
  // succeeds, the session as well.
  std::string start(const json::value& request) {
    json::value answered = answer(request);
    EXPECT_TRUE(at(answered, "result").is_string()) << answered;
    return text(at(answered, "result"));
  }
  // The job's last report, keeping other jobs' reports for later.
  json::value final_report(const std::string& job, std::chrono::seconds patience = 60s) {
    // One deadline covers the whole wait, so a stream of reports from other jobs can't extend it.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      // Kept reports are looked at before new events are read. If job B finished while a test
      // waited for job A, B's last report is already here and is returned at once.
      auto& mine = by_job[job];
      if (!mine.empty() && at(mine.back(), "done") == true) return mine.back();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Null stands for running out of time; outcome_of() turns it into words.
      if (left <= 0ms) return nullptr;
      json::value event = session.event("job-progress", left);
      if (event.is_null()) return nullptr;
      const json::value& payload = at(event, "payload");
      // Filed under the report's own id, which may not be the job waited for; the next round
      // checks whether it was.
      by_job[text(at(payload, "id"))].push_back(payload);
    }
  }
  // The error of the job's final report; "" for a success.
  std::string outcome_of(const std::string& job, std::chrono::seconds patience = 60s) {
    // A timeout gives a text of its own, so it can't pass for the empty string that means success.
    json::value report = final_report(job, patience);
    if (report.is_null()) return "no final report";
    return at(report, "error").is_null() ? "" : text(at(report, "error"));
  }
  json::value sessions() { return at(session.ask("multiplayer_sessions"), "result"); }

  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  fs::path game = session.home() / "game";
  test_support::GameRelease release;
  std::map<std::string, std::vector<json::value>> by_job;
};

// Covers refusals given in the answer itself, before a job exists. Several cases break two rules
// at once, and the expected sentence shows which check comes first.
TEST(MultiplayerStart, RefusesABadRequestWithTheSentenceOfTheFirstCheckItFails) {
  Host host;
  struct Case {
    json::object changes;
    std::string sentence;
  };
  const std::string bad_request = "Invalid or missing argument: request";
  // The first row has an unknown instance and a bad mode, and the instance wins. From there the
  // order is mode, network and players, then memory, the p2p method, terracotta, the EULA,
  // vanilla, the world and last the address. A server over "direct" without a world or an address,
  // for example, is told to choose a world. The bad_request rows fail earlier in kind: an unknown
  // member, 70000 for a port, a negative count or a missing member don't make a valid request at
  // all, whereas 21 players does and is refused by a rule.
  const Case cases[] = {
      {{{"instance", "gone"}, {"mode", "bad"}}, std::string(state::kInstanceNotFound)},
      {{{"mode", "Server"}, {"memory_mb", 1}}, std::string(multiplayer::kBadModeNetworkOrPlayers)},
      {{{"network", "RELAY"}}, std::string(multiplayer::kBadModeNetworkOrPlayers)},
      {{{"max_players", 0}}, std::string(multiplayer::kBadModeNetworkOrPlayers)},
      {{{"max_players", 21}, {"memory_mb", 1}}, std::string(multiplayer::kBadModeNetworkOrPlayers)},
      {{{"memory_mb", 511}, {"network", "p2p"}, {"p2p_method", "x"}},
       std::string(state::kMemoryInvalid)},
      {{{"memory_mb", 32769}}, std::string(state::kMemoryInvalid)},
      {{{"network", "p2p"}, {"p2p_method", "UPNP"}, {"mode", "server"}},
       std::string(multiplayer::kBadP2pMethod)},
      {{{"network", "terracotta"}, {"mode", "server"}},
       std::string(multiplayer::kTerracottaWorldOnly)},
      {{{"mode", "server"}, {"network", "direct"}}, std::string(multiplayer::kAcceptEula)},
      {{{"mode", "server"}, {"instance", kModded}, {"accept_eula", true}, {"network", "direct"}},
       std::string(multiplayer::kServerNeedsVanilla)},
      {{{"mode", "server"}, {"accept_eula", true}, {"network", "direct"}},
       std::string(multiplayer::kChooseWorld)},
      {{{"mode", "server"}, {"accept_eula", true}, {"world", ""}},
       std::string(multiplayer::kChooseWorld)},
      {{{"network", "direct"}}, std::string(multiplayer::kBadDirectAddress)},
      {{{"network", "direct"}, {"address", "1.2.3.4:25565"}},
       std::string(multiplayer::kBadDirectAddress)},
      {{{"network", "direct"}, {"address", "play.example:25565"}},
       std::string(multiplayer::kBadDirectAddress)},
      {{{"network", "direct"}, {"address", "a@b"}}, std::string(multiplayer::kBadDirectAddress)},
      {{{"extra", true}}, bad_request},
      {{{"port", 70000}}, bad_request},
      {{{"max_players", -1}}, bad_request},
      {{{"offline_identity", nullptr}}, bad_request},
  };
  // The request is built a second time for the message, so a failure prints what was sent.
  for (const Case& c : cases)
    EXPECT_EQ(host.answer(Host::request(c.changes)), error_of(c.sentence))
        << json::compact(Host::request(c.changes));
  EXPECT_EQ(test_support::outcome(host.session.ask("multiplayer_start", json::object())),
            error_of(bad_request));
}

// These requests pass the checks in the answer, since a world is named. Whether that world can be
// used is only found out by the job, so the sentences arrive in its final report.
TEST(MultiplayerStart, ServerStartsRefuseABadSaveInsideTheJob) {
  Host host;
  // A folder without level.dat, to tell an existing but unusable save from a missing one; both get
  // the same sentence.
  fs::create_directories(host.save("Empty"));
  // The first two names would lead out of the saves folder or below it, so they are refused as
  // names, before the question of what is on disk.
  const std::pair<const char*, std::string_view> cases[] = {
      {"a/b", worlds::kBadSaveName},
      {"..", worlds::kBadSaveName},
      {"Missing", multiplayer::kNotAJavaSave},
      {"Empty", multiplayer::kNotAJavaSave},
  };
  for (const auto& [world, sentence] : cases)
    EXPECT_EQ(host.outcome_of(host.start(Host::server_request({{"world", world}}))), sentence)
        << world;
  // None of them got as far as a server folder.
  EXPECT_FALSE(fs::exists(host.session.data() / "multiplayer" / "servers"));
}

TEST(MultiplayerStart, AnOpenedWorldTakesTheModsPortOrTheOneTyped) {
  Host host;
  test_support::BridgeFake mod;
  GamePort lan;
  const std::string hint(multiplayer::kTypePortInstead);
  const std::string refused(multiplayer::kModCannotOpenLan);
  const std::string lan_port = std::to_string(lan.port());
  // announced decides whether the mod's bridge file is in the game folder, and typed is the port
  // in the request, with 0 for none.
  struct Case {
    bool announced;
    test_support::BridgeReply reply;
    std::uint16_t typed;
    std::string error;  // "" for a start that reaches its entrance on `lan`
  };
  // A typed port helps when the mod isn't there or says it can't open the world, even if its
  // "error" is a number. It doesn't help once the mod claims success with an unusable port: with
  // "port":0 the typed 25565 is not tried. 65536 is one past the largest port, and a port written
  // as a string isn't accepted either.
  const Case cases[] = {
      {false, {}, 0, std::string(instances::kBridgeNotReady) + hint},
      {false, {}, lan.port(), ""},
      {true,
       {.body = R"({"ok":false})"},
       0,
       refused + std::string(multiplayer::kEnterSingleplayer) + hint},
      {true,
       {.body = R"({"ok":false,"error":"世界尚未载入"})"},
       0,
       refused + "世界尚未载入" + hint},
      {true, {.body = R"({"ok":false,"error":7})"}, lan.port(), ""},
      {true, {.status = 500}, 0, net::http(500, instances::kBridgeRequestContext) + hint},
      {true, {.body = R"({"ok":true,"port":0})"}, 25565, std::string(multiplayer::kNoLanPort)},
      {true, {.body = R"({"ok":true,"port":65536})"}, 0, std::string(multiplayer::kNoLanPort)},
      {true,
       {.body = R"({"ok":true,"port":")" + lan_port + "\"}"},
       0,
       std::string(multiplayer::kNoLanPort)},
      {true, {.body = R"({"ok":true,"port":)" + lan_port + "}"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Takes away the file left by the case before, or a case with announced false would still find
    // the mod.
    fs::remove(host.game / instances::kBridgeFileName, ignored);
    if (c.announced) mod.announce(host.game);
    // The reply is set before the start, because the job may ask the mod as soon as it runs.
    mod.reply(c.reply);
    const std::string job = host.start(
        Host::request({{"network", "direct"}, {"address", kFriendAddress}, {"port", c.typed}}));
    EXPECT_EQ(host.outcome_of(job), c.error) << c.reply.body << " typed " << c.typed;
    // A failed start has no running session to inspect or stop.
    if (!c.error.empty()) continue;
    json::value shared = at(host.session.event("multiplayer-session", 10s), "payload");
    EXPECT_EQ(text(at(shared, "id")), job);
    EXPECT_EQ(at(shared, "mode"), "world");
    EXPECT_EQ(at(shared, "status"), "running");
    // The port is the same whether the mod gave it or the player typed it; the address is the one
    // from the request, not the loopback address that the port listens on.
    EXPECT_EQ(text(at(shared, "address")), std::string(kFriendAddress) + ":" + lan_port);
    EXPECT_TRUE(at(shared, "directory").is_null());
    // Ends the session of this case, so the next one starts with none running.
    EXPECT_EQ(host.session.ask("multiplayer_stop", {{"id", job}}),
              test_support::result_of(nullptr));
  }
  // What the mod received in all the cases together. The body is an empty object each time: a
  // typed port is not passed on to the mod.
  for (const auto& request : mod.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, multiplayer::kLanOpenPath);
    EXPECT_EQ(request.body, "{}");
  }
}

// Where console.log shows the server listening; 0 before that.
std::uint16_t listening_port(const fs::path& folder) {
  const std::string log = read_file(folder / multiplayer::kConsoleLog);
  const std::string mark = "Starting Minecraft server on 0.0.0.0:";
  const auto at = log.find(mark);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(log.substr(at + mark.size())));
}

// Asks before it looks at the clock, so the condition is tried at least once, then polls every 50
// ms. The result is false only if the condition failed when the limit had passed.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Two starts in a row on one folder. The first is checked file by file, and the second must show
// that the world the server has played on is kept and not replaced by a fresh copy of the save.
TEST(MultiplayerStart, ADedicatedServerIsPreparedFromACopyOfTheSaveAndReusesItsFolder) {
  const std::string jar =
      test_support::build_server_jar({.ready_after = 300ms, .save_time = 300ms, .lifetime = 60s});
  Host host(jar);
  // The key is made from the instance, the save and the version, which is why the second start
  // lands in the same folder.
  const fs::path folder = host.session.data() / "multiplayer" / "servers" /
                          multiplayer::server_folder_key(kId, "World", "1.20.1");

  const std::string first = host.start(Host::server_request());
  EXPECT_EQ(host.outcome_of(first, 90s), "");
  json::value shared = at(host.session.event("multiplayer-session", 10s), "payload");
  const std::uint16_t port = listening_port(folder);
  // Fatal, because the port is needed for the address and the properties below.
  ASSERT_NE(port, 0);
  EXPECT_EQ(at(shared, "mode"), "server");
  EXPECT_EQ(at(shared, "status"), "running");
  EXPECT_EQ(text(at(shared, "directory")), folder.string());
  EXPECT_EQ(text(at(shared, "address")), std::string(kFriendAddress) + ":" + std::to_string(port));

  EXPECT_EQ(read_file(folder / "eula.txt"), "eula=true\n");
  // The whole file is compared, so a new or reordered line has to be added here as well.
  // max-players comes from the request's default of 8, online-mode=false from its
  // offline_identity, and the port must match the one the server logged.
  EXPECT_EQ(read_file(folder / "server.properties"),
            "server-ip=0.0.0.0\nserver-port=" + std::to_string(port) +
                "\nlevel-name=world\nmax-players=8\nonline-mode=false\n"
                "enforce-secure-profile=false\nview-distance=8\nsimulation-distance=6\n"
                "spawn-protection=16\nenable-rcon=false\nenable-query=false\nmotd=Vantlock\n");
  // The download is kept under the version's name, byte for byte as served.
  EXPECT_EQ(read_file(host.session.data() / "cache" / "servers" / "1.20.1.jar"), jar);
  const std::string log = read_file(folder / multiplayer::kConsoleLog);
  // 16384 MiB asked on a machine with 16384 MiB, 6000 MiB of them free.
  for (std::string_view line : {"JVM -Xmx4464M\n", "JVM -Xms256M\n", "ARG nogui\n",
                                "SERVER on stderr\n", "Done (0.123s)! For help"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  // An exact listing: session.lock, which the save has, must be missing from the copy.
  EXPECT_EQ(
      test_support::listing(folder / "world"),
      (std::map<std::string, std::string>{
          {"level.dat", "file:level"}, {"region", "dir"}, {"region/r.0.0.mca", "file:region"}}));
  // While the server runs it holds the instance.
  EXPECT_EQ(host.answer(Host::server_request()), error_of(multiplayer::kServerAlreadyHosted));

  // The longer limit leaves room for the server to save and exit before the answer comes.
  EXPECT_EQ(host.session.ask("multiplayer_stop", {{"id", first}}, 60s),
            test_support::result_of(nullptr));
  EXPECT_EQ(read_file(folder / "server-saved.txt"), "stop\n");

  // The second start finds the folder and its world and copies nothing.
  write_file(host.save() / "added-later.txt", "after the first start");
  // The file added to the save just before is the probe: it would turn up in the server's world if
  // the save were copied again.
  const std::string second = host.start(Host::server_request());
  EXPECT_EQ(host.outcome_of(second, 90s), "");
  EXPECT_FALSE(fs::exists(folder / "world" / "added-later.txt"));
  // The second server hasn't been told to stop yet, so this file stems from the first run and
  // shows that its world survived.
  EXPECT_EQ(read_file(folder / "world" / "server-was-here.txt"), "stop");
  // A world is first copied under a name with this prefix; none of those may remain in the folder.
  for (const auto& [path, entry] : test_support::listing(folder))
    EXPECT_FALSE(path.starts_with(multiplayer::kWorldCopyPrefix)) << path;
  EXPECT_EQ(host.session.ask("multiplayer_stop", {{"id", second}}, 60s),
            test_support::result_of(nullptr));
  // One line from each run, so the second start also left the other files in the folder alone.
  EXPECT_EQ(read_file(folder / "server-saved.txt"), "stop\nstop\n");
}

// Three starts that fail at different points: while the save is copied, while the jar is
// downloaded, and after the server process was launched. Whatever the point, no partial copy may
// stay behind and the save must be free again.
TEST(MultiplayerStart, AServerStartThatCannotFinishSaysWhy) {
  // Relative to the servers folder; it serves both to build the expected message and to tell
  // whether a server was ever launched.
  const std::string console_of_world =
      multiplayer::server_folder_key(kId, "World", "1.20.1") + "/console.log";
  struct Case {
    const char* what;
    test_support::ServerJarPlan plan;
    bool flip_a_byte = false;
    bool link_in_save = false;
    std::string error;  // a prefix of the failure
  };
  // The flipped byte has no prefix to compare, because its message is searched for the checksum
  // sentence instead.
  const Case cases[] = {
      {"a link in the save", {}, false, true, std::string(multiplayer::kWorldHasLink)},
      {"a flipped jar byte", {}, true, false, ""},
      {"an early exit", {.exit_early = 1}, false, false, std::string(multiplayer::kServerNotReady)},
  };
  for (const Case& c : cases) {
    const std::string jar = test_support::build_server_jar(c.plan);
    // A new Host for each case, so no cached jar or server folder carries over from the one
    // before.
    Host host(jar);
    if (c.flip_a_byte) {
      std::string flipped = jar;
      // Changes a single bit and keeps the length, so only the checksum can reveal the damage. The
      // release still lists the digest of the intact jar.
      flipped[flipped.size() / 2] ^= 1;
      test_support::serve_everywhere(host.fake, host.release.server->url, flipped);
    }
    // The link points out of the save, to the session's home. It has to be in place before the
    // start that copies the save.
    if (c.link_in_save) fs::create_directory_symlink(host.session.home(), host.save() / "outside");
    const auto began = std::chrono::steady_clock::now();
    const std::string error = host.outcome_of(host.start(Host::server_request()), 90s);
    const fs::path servers = host.session.data() / "multiplayer" / "servers";
    if (c.flip_a_byte) {
      // The text is searched, not compared, since the message may hold more than this sentence.
      // The damaged download must not stay in the cache, where a later start would find it.
      EXPECT_NE(error.find(net::kSha1Mismatch), std::string::npos) << error;
      EXPECT_FALSE(fs::exists(host.session.data() / "cache" / "servers" / "1.20.1.jar"));
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
    }
    // Only the early exit gets as far as a process, so only here does the message end with the
    // path of the console log.
    if (c.plan.exit_early) {
      EXPECT_EQ(error, c.error + (servers / console_of_world).string());
      EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);  // not the 180 s wait
    } else {
      EXPECT_FALSE(fs::exists(servers / console_of_world)) << c.what;  // never started
    }
    // No half copy is left beside the server's world.
    for (const auto& [path, entry] : test_support::listing(servers))
      EXPECT_EQ(path.find(multiplayer::kWorldCopyPrefix), std::string::npos) << path;
    // The save's lock was given back: the game could open the world again.
    auto state = state::AppState::create(host.session.data());
    // Fatal, because the next line uses the state it holds.
    ASSERT_TRUE(state);
    EXPECT_TRUE(worlds::editable(**state, kId, host.save())) << c.what;
  }
}

// The failure comes after the server is up, so the start has something to undo: it must end the
// server by its "stop" command and let it save.
TEST(MultiplayerStart, AServerWhoseEntranceFailsIsAskedToSaveAndStop) {
  Host host(test_support::build_server_jar({.save_time = 300ms, .lifetime = 60s}));
  const fs::path folder = host.session.data() / "multiplayer" / "servers" /
                          multiplayer::server_folder_key(kId, "World", "1.20.1");
  // The relay service cannot be reached from the test: the network step fails.
  const std::string job = host.start(Host::server_request({{"network", "relay"}}));
  const std::string error = host.outcome_of(job, 90s);
  EXPECT_FALSE(error.empty());
  // The ready line shows that the server itself had started well, which places the failure in the
  // network step.
  EXPECT_NE(read_file(folder / multiplayer::kConsoleLog).find("Done ("), std::string::npos);
  json::value listed = host.sessions();
  EXPECT_EQ(at(listed, 0, "status"), "network-error");
  EXPECT_EQ(text(at(listed, 0, "error")), error);
  // A position of 0 means the file begins with this line. Over the relay the server listens on
  // loopback only, whereas the direct start above listens on 0.0.0.0.
  EXPECT_EQ(read_file(folder / "server.properties").find("server-ip=127.0.0.1\n"), 0u);
  // Polled, because the job may report its failure before the server has finished saving.
  EXPECT_TRUE(wait_for([&] { return read_file(folder / "server-saved.txt") == "stop\n"; }, 30s));
}

// Goes through the times at which an instance is taken: while a start is being prepared, while a
// server is coming up, and while a cancelled server still saves. Only after the server has exited
// may the instance host again.
TEST(MultiplayerStart, OneStartAtATimeAndNoSecondServerWhileTheFirstStillSaves) {
  const std::string jar =
      test_support::build_server_jar({.ready_after = 60s, .save_time = 3s, .lifetime = 60s});
  Host host(jar);

  // A start whose mod does not answer yet is still preparing.
  auto mod = std::make_unique<test_support::BridgeFake>();
  mod->announce(host.game);
  mod->reply({.stall_head = true});
  const std::string waiting = host.start(Host::request());
  // Once the mod has received a request, the first start is known to be in progress; asking
  // earlier would leave the refusals below to chance.
  ASSERT_TRUE(wait_for([&] { return !mod->requests().empty(); }, 30s));
  EXPECT_EQ(host.answer(Host::request()), error_of(multiplayer::kAlreadyPreparing));
  EXPECT_EQ(host.answer(Host::server_request()), error_of(multiplayer::kAlreadyPreparing));
  mod.reset();
  // Only the ending is compared: the words before it depend on how the broken connection is
  // reported.
  EXPECT_TRUE(host.outcome_of(waiting).ends_with(multiplayer::kTypePortInstead));
  std::error_code ignored;
  // Without this file the later world starts find no mod, which gives the last check its known
  // sentence.
  fs::remove(host.game / instances::kBridgeFileName, ignored);

  const fs::path folder = host.session.data() / "multiplayer" / "servers" /
                          multiplayer::server_folder_key(kId, "World", "1.20.1");
  const fs::path log = folder / multiplayer::kConsoleLog;
  const std::string first = host.start(Host::server_request());
  // The server process is running but hasn't printed its ready line, the state in which the cancel
  // has to take effect.
  ASSERT_TRUE(
      wait_for([&] { return read_file(log).find("Preparing level") != std::string::npos; }, 60s));
  // An opened world is refused too, and by the sentence about the server, not the one about a
  // start being prepared.
  EXPECT_EQ(host.answer(Host::request()), error_of(multiplayer::kServerAlreadyHosted));

  // A cancel ends the wait for the ready line and asks the server to save.
  EXPECT_EQ(host.session.ask("cancel_job", {{"id", first}}), test_support::result_of(nullptr));
  // A cancelled wait ends with the same words as a server that failed to become ready, followed by
  // the path of its log.
  EXPECT_EQ(host.outcome_of(first, 30s), std::string(multiplayer::kServerNotReady) + log.string());
  // The server saves for three seconds; meanwhile no second server may start on its folder.
  EXPECT_EQ(host.answer(Host::server_request()), error_of(multiplayer::kServerAlreadyHosted));
  json::value listed = host.sessions();
  // The earlier start that only waited for the mod has left no record; the one listed is the
  // cancelled server.
  EXPECT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(at(listed, 0, "status"), "stopping");
  // The record has a sentence of its own, without the log's path that the job's report ends with.
  EXPECT_EQ(text(at(listed, 0, "error")), multiplayer::kServerNotReadyError);
  ASSERT_TRUE(wait_for([&] { return read_file(folder / "server-saved.txt") == "stop\n"; }, 30s));

  // Once it has exited, the instance may host again.
  std::string again;
  // The saved file may appear a moment before the process is gone, so the start is repeated until
  // it is accepted. A refused attempt gives no job, and the id of the accepted one is kept to
  // check how it ended.
  ASSERT_TRUE(wait_for(
      [&] {
        json::value answered = host.answer(Host::request());
        if (at(answered, "result").is_string()) again = text(at(answered, "result"));
        return !again.empty();
      },
      30s));
  EXPECT_EQ(host.outcome_of(again),
            std::string(instances::kBridgeNotReady) + std::string(multiplayer::kTypePortInstead));
}

// Runs the whole path without Host: install a release, launch it, and let the running game name
// its port. The client jar served for the release is the fake game, so the core launches it like
// any other version.
TEST(MultiplayerStart, TheFakeGameTheCoreLaunchedOpensItsWorldThroughItsBridge) {
  test_support::HttpsFake fake{test_support::service_hosts()};
  test_support::TestEndpoints endpoints{fake};
  test_support::serve_online(fake);
  test_support::serve_release(
      fake, test_support::make_release(
                {.version = "1.20.1",
                 .assets = 4,
                 .libraries = 2,
                 .client_jar = test_support::read_file(test_support::fake_game_jar()),
                 .main_class = test_support::kFakeGameMainClass}));
  test_support::StatusPeer lan(KESTROVE_STATUS_SERVER_DIR);
  // Fatal, because the port is an optional that is read without a check from here on.
  ASSERT_TRUE(lan.port());
  test_support::CoreSession session{KESTROVE_CORE_EXE};
  session.start();
  ASSERT_TRUE(at(session.ask("install_instance",
                             {{"name", "Main"}, {"version", "1.20.1"}, {"loader", "vanilla"}}),
                 "result")
                  .is_string());
  // The answer to the install only says that it began; the instance's id is taken from the event
  // sent at its end.
  const std::string id =
      text(at(session.event("instance-installed", 90s), "payload", "instance", "id"));
  ASSERT_FALSE(id.empty());
  const fs::path game = session.data() / "instances" / id;
  // The script the fake game follows. It has to be in the game folder before the launch, and so
  // after the install that creates the instance. Its first line names the port that the session's
  // address must show at the end.
  write_file(game / "fake-game.txt", "lan " + std::to_string(*lan.port()) + "\nbridge\nwait\n");
  EXPECT_EQ(session.ask("launch_instance", {{"id", id}}, 60s), test_support::result_of(nullptr));
  // A start made before the game has written its bridge file would fail as not ready.
  ASSERT_TRUE(wait_for([&] { return fs::exists(game / instances::kBridgeFileName); }, 60s));

  // The port stays at the default 0, so it can only come from the game's bridge.
  json::value request =
      Host::request({{"instance", id}, {"network", "direct"}, {"address", "2001:db8::7"}});
  json::value answered =
      test_support::outcome(session.ask("multiplayer_start", {{"request", request}}));
  ASSERT_TRUE(at(answered, "result").is_string()) << answered;
  json::value last;
  // Starts with an empty value, which matches no job, and passes over reports of other jobs and
  // unfinished ones. If the events stop coming, the check inside ends the test instead of letting
  // it loop.
  while (!(at(last, "id") == at(answered, "result") && at(last, "done") == true)) {
    last = at(session.event("job-progress", 60s), "payload");
    ASSERT_FALSE(last.is_null());
  }
  EXPECT_TRUE(at(last, "error").is_null()) << last;
  json::value shared = at(session.event("multiplayer-session", 10s), "payload");
  EXPECT_EQ(at(shared, "status"), "running");
  EXPECT_EQ(text(at(shared, "address")), "[2001:db8::7]:" + std::to_string(*lan.port()));

  EXPECT_EQ(session.ask("stop_instance", {{"id", id}}), test_support::result_of(nullptr));
  // Waits for the game to end before the session and its folders are torn down; the event's
  // content isn't looked at.
  session.event("game-exit", 30s);
}

}  // namespace

}  // namespace rpc
