// The launch-option, agent and server-status commands through the line
// protocol of the built core.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "core/game/launch/java_agents.h"
#include "core/game/launch/launch_options.h"
#include "core/game/launch/server_address.h"
#include "core/game/launch/server_ping.h"
#include "core/state/allow_list.h"
#include "core/state/app_state.h"
#include "core/state/service_addresses.h"
#include "tests/support/core_process.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::at;
using test_support::CoreLaunch;
using test_support::CoreProcess;

// Answers one status request on 127.0.0.1 with a fixed status document.
class OneShotStatusServer {
 public:
  // The address starts zeroed, so bind is asked for port 0 and the kernel picks a free one.
  // Listening begins before the thread starts, which lets a client connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  explicit OneShotStatusServer(std::string status_json) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    // getsockname has put the chosen port into the address, in network byte order; port() hands it
    // out in host order.
    port_ = ntohs(address.sin_port);
    // The text is captured by copy because the constructor's parameter is gone by the time a
    // client connects.
    thread_ = std::thread([this, status_json] {
      int client = ::accept(listener_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before a client came; the thread then
      // ends without answering.
      if (client < 0) return;
      // What the client sent is read but not looked at: the answer is the same whatever it asked.
      char request[512];
      (void)::recv(client, request, sizeof request, 0);
      // Packet id 0, then the length of the text in bytes, then the text. The outer length counts
      // all three: a text of 100 bytes takes one byte for the id and one for its length, so the
      // packet announces 102.
      std::string body = mc_status::varint(0) +
                         mc_status::varint(static_cast<std::int32_t>(status_json.size())) +
                         status_json;
      std::string packet = mc_status::varint(static_cast<std::int32_t>(body.size())) + body;
      (void)::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // The shutdown wakes a thread still waiting in accept, without which the join could wait
  // forever. The descriptor is closed only after the join, so its number cannot be reused while
  // the thread may still use it.
  ~OneShotStatusServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class GameCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The instance is stored by this process, and the inner block lets go of the state before
      // the core starts on the same directory.
      auto state = AppState::create(data_dir);
      ASSERT_TRUE(state) << state.error();
      ASSERT_TRUE((*state)->update_db_blocking([](model::Database& db) {
        model::Instance instance;
        instance.id = "inst-1";
        instance.name = "Test";
        instance.version = "1.20.1";
        instance.loader = "vanilla";
        instance.game_dir = "/games/test";
        db.instances.push_back(instance);
      }));
    }
    start_core();
  }
  void start_core() {
    // Ends the earlier core first. Assigning the new pointer alone would start the second process
    // while the first still ran on the same data directory.
    core.reset();
    CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data_dir.string()},
                  {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    core = std::make_unique<CoreProcess>(KESTROVE_CORE_EXE, launch);
    // The ready line has to be taken here, or the first ask would read it as its answer. A failed
    // ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(core->read_line()) << "no ready line";
  }
  // One request, its response frame.
  // The response frame, or null when none came.
  json::value ask(std::string command, json::value arguments) {
    // Ids start at 1 and go on counting across a restart of the core, since start_core leaves
    // last_id alone.
    const json::value request = {
        {"id", ++last_id}, {"command", command}, {"arguments", std::move(arguments)}};
    EXPECT_TRUE(core->send(json::compact(request)));
    // The id of the answer is not compared with the request, so the tests ask one thing at a time.
    return core->read_frame().value_or(nullptr);
  }
  static json::value failure(std::string_view sentence) { return json::value(sentence); }

  // The order matters: data_dir is built from home, and core, declared after both, is destroyed
  // before the directory it works in.
  test_support::TempDir home;
  std::filesystem::path data_dir = home / "data";
  std::unique_ptr<CoreProcess> core;
  int last_id = 0;
};

TEST_F(GameCommands, LaunchOptionsAreReadSavedAndChecked) {
  // The stored instance was never given launch options, so the answer must equal a default Options
  // as JSON. The next check names one default outright, because the comparison alone would follow
  // a changed default.
  json::value defaults = ask("instance_launch_options", {{"id", "inst-1"}});
  EXPECT_EQ(at(defaults, "result"),
            json::value(launch_options::options_value(launch_options::Options{})));
  EXPECT_EQ(at(defaults, "result", "garbage_collector"), "auto");
  EXPECT_EQ(at(ask("instance_launch_options", {{"id", "gone"}}), "error"),
            failure(kInstanceNotFound));
  EXPECT_EQ(at(ask("instance_launch_options", json::object{}), "error"),
            "Invalid or missing argument: id");

  // A string of the right type but with an unknown value gets the collector's own sentence, while
  // the text "yes" for auto_join below fails as a malformed options argument.
  EXPECT_EQ(at(ask("save_launch_options",
                   {{"id", "inst-1"}, {"options", {{"garbage_collector", "ZGC"}}}}),
               "error"),
            failure(launch_options::kCollectorInvalid));
  EXPECT_EQ(at(ask("save_launch_options", {{"id", "inst-1"}, {"options", {{"auto_join", "yes"}}}}),
               "error"),
            "Invalid or missing argument: options");
  json::value saved = ask(
      "save_launch_options",
      {{"id", "inst-1"}, {"options", {{"window_mode", "maximized"}, {"server_address", " a:1 "}}}});
  // Looks for the member itself, so that a null result is told apart from a frame without a
  // result, such as an error.
  EXPECT_TRUE(saved.is_object() && saved.get_object().contains("result") &&
              saved.get_object().at("result").is_null())
      << saved;
  // Read back with a second request: the address saved as " a:1 " has lost its outer spaces.
  json::value stored = ask("instance_launch_options", {{"id", "inst-1"}});
  EXPECT_EQ(at(stored, "result", "window_mode"), "maximized");
  EXPECT_EQ(at(stored, "result", "server_address"), "a:1");

  // The name ends in .jar and the file exists, so the refusal has to come from its content.
  test_support::write_file(home / "notes.jar", "not a jar");
  EXPECT_EQ(
      at(ask("import_java_agent", {{"id", "inst-1"}, {"source", (home / "notes.jar").string()}}),
         "error"),
      failure(launch_options::kNotAJar));
}

TEST_F(GameCommands, ServerStatusAnswersThroughTheProtocol) {
  EXPECT_EQ(at(ask("minecraft_server_status", {{"address", "a b"}}), "error"),
            failure(mc_status::kAddressMissing));
  // In the raw literal \n stays two characters, which JSON reads as a line break. The title is the
  // first line only, without the § formatting code: "§6Welcome\nline two" becomes "Welcome".
  OneShotStatusServer server(
      R"({"description":"§6Welcome\nline two","players":{"online":3,"max":10}})");
  json::value answer =
      ask("minecraft_server_status", {{"address", "127.0.0.1:" + std::to_string(server.port())}});
  ASSERT_TRUE(json::member(answer, "result")) << answer;
  EXPECT_EQ(at(answer, "result", "title"), "Welcome");
  EXPECT_EQ(at(answer, "result", "online_players"), 3);
  EXPECT_EQ(at(answer, "result", "reachable"), true);
}

TEST_F(GameCommands, VersionListComesFromTheManifestAndStaysInTheCache) {
  // Nothing has been fetched yet, so the cached list answers with the seed and says so.
  json::value seed = ask("versions_cached", json::object{});
  ASSERT_TRUE(json::member(seed, "result")) << seed;
  EXPECT_EQ(at(seed, "result", "seed"), true);

  // The fake is set up for the whole allow list, though only the manifest has a route.
  auto hosts = network::allowed_hosts();
  test_support::HttpsFake fake(std::vector<std::string>(hosts.begin(), hosts.end()));
  test_support::FakeRoute manifest;
  manifest.body =
      R"({"latest":{"release":"1.21.1"},"versions":[{"id":"1.21.1","type":"release"}]})";
  fake.route(std::string(services::kGameMetadataHost), "/mc/game/version_manifest_v2.json",
             manifest);
  test_support::TestEndpoints endpoints(fake);
  start_core();  // the core reads the endpoints from its environment

  json::value fetched = ask("versions", json::object{});
  ASSERT_TRUE(json::member(fetched, "result")) << fetched;
  EXPECT_EQ(at(fetched, "result", "versions", 0, "group"), "release");
  EXPECT_EQ(at(fetched, "result", "latest"), "1.21.1");
  // The whole result is compared, so the cache must now give back what was fetched in place of the
  // seed.
  EXPECT_EQ(at(ask("versions_cached", json::object{}), "result"), at(fetched, "result"));
}

}  // namespace
