// An offline launch with a library skin through the core's protocol: the
// real JDK starts the fake game with a stand-in agent that fetches and
// verifies the signed profile from the local skin server.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/accounts/skin_library.h"
#include "core/accounts/skin_png.h"
#include "core/base/digests.h"
#include "core/game/launch/launch_options.h"
#include "core/state/app_state.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/png_fixtures.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_dir.h"

namespace rpc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::at;
using test_support::CoreLaunch;
using test_support::CoreProcess;
using test_support::read_file;
using test_support::write_file;

namespace {

// The file name, the library entry and the account's assignment must all carry this same id for
// the launch to find the skin.
const std::string kSkinId = "0123456789abcdef0123456789abcdef";

// Tries a connection over loopback and closes the socket again. Whatever makes connect fail counts
// as refused, so callers use it to wait for a listener to go away.
bool port_refuses(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

// The socket inodes of the TCP sockets listening on this machine.
std::set<std::string> listening_inodes() {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line of the table holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Fields are split at white space. The two queue sizes are joined by a colon, as are the
    // timer's two values, so each pair reads as one field and the inode is the tenth.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    // The state column is hexadecimal, and 0A is the kernel's LISTEN state.
    if (state == "0A") inodes.insert(inode);
  }
  return inodes;
}

// How many listening TCP sockets the process holds.
std::size_t listeners_of(pid_t pid) {
  // Matches the process's open descriptors against one reading of the listening table. If the
  // descriptor directory cannot be opened, the iteration is empty and the count is zero.
  const auto listening = listening_inodes();
  std::size_t count = 0;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // A socket's link reads like "socket:[12345]". Of its 14 characters, 8 are the prefix and 1
    // the closing bracket, so substr(8, 5) leaves "12345", the form the table's inodes have.
    if (target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9)))
      ++count;
  }
  return count;
}

// Lays out a complete installation on disk (fake game, account, options, library skin and agent)
// and then starts the core as its own process. Everything has to be in place before that start,
// because the tests only send a launch request and watch the frames, the log and the core's
// sockets.
class SkinLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    const state::Instance instance = test_support::lay_out_fake_game(
        data,
        "--username ${auth_player_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} "
        "--userType ${user_type} --version ${version_name} --gameDir ${game_directory}");
    const state::PlayerAccount steve = test_support::offline_account("steve", "Steve");
    uuid = steve.uuid;
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back(instance);
      db.accounts.push_back(steve);
      // The launch request names only the instance, so the player comes from the active account.
      db.active_account_id = steve.id;
    }));
    game::launch::Options options;
    // Resolves the links behind /usr/bin/java to the real program, and throws if there is none, so
    // these tests need an installed Java.
    options.java_path = fs::canonical("/usr/bin/java").string();
    options.garbage_collector = "default";
    write_file(data / "instance-options/inst.json", game::launch::write_options(options));

    // The library skin of the account, and the stand-in agent as the verified agent.
    write_file(data / ("skins/library/" + kSkinId + ".png"), png);
    // The library index is written by hand instead of through an import. The model "slim" given
    // here is what the agent must later report.
    accounts::skin_library::Library library;
    library.skins.push_back({kSkinId, "Mine", "slim", "test", 1});
    library.assignments["steve"] = kSkinId;
    write_file(data / "skins/library.json", accounts::skin_library::serialize(library));
    test_support::place_agent(data, read_file(test_support::skin_agent_jar()));

    fake.route("www.baidu.com", "/", test_support::FakeRoute{});
    CoreLaunch launch;
    launch.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
    launch.working_dir = home.path();
    core = std::make_unique<CoreProcess>(KESTROVE_CORE_EXE, launch);
    ASSERT_TRUE(core->read_line());  // ready
  }

  // Reads frames until one satisfies the predicate; that frame is the last in the returned list.
  std::vector<json::value> until(const std::function<bool(const json::value&)>& stop) {
    return core->frames_until(stop);
  }
  // Only sends the request; the test waits for the outcome itself with until.
  void launch(int id) {
    core->send(json::compact(
        json::value{{"id", id}, {"command", "launch_instance"}, {"arguments", {{"id", "inst"}}}}));
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  std::string uuid;
  // A palette picture with transparency. It is stored as it is, without cleaning, while the test
  // expects the game to receive the cleaned bytes.
  const std::string png = test_support::make_png({.color_type = 3, .transparency = true});
  test_support::HttpsFake fake{{"www.baidu.com", "www.google.com"}};
  test_support::TestEndpoints endpoints{fake};
  // Declared last and so destroyed first, before the endpoints and the temporary directory that
  // the core uses.
  std::unique_ptr<CoreProcess> core;
};

TEST_F(SkinLaunch, TheGameSeesTheSignedSkinAndTheServerStopsWithIt) {
  // The fake game's instructions: it ends at once with status 0, so the exit event follows without
  // further input.
  write_file(data / "instances/inst/fake-game.txt", "exit 0\n");
  launch(1);
  until([](const json::value& f) {
    return at(f, "type") == "event" && at(f, "event") == "game-exit";
  });
  const std::string log = read_file(data / "logs/inst.log");
  // The texture is compared by the digest of the cleaned picture, so serving the stored bytes
  // unchanged would fail wherever cleaning alters them.
  const std::string hash = base::sha256_hex(*accounts::clean_png(png));
  for (const std::string& line :
       std::vector<std::string>{"SKIN-AGENT metadata-matches true\n", "SKIN-AGENT side client\n",
                                "SKIN-AGENT signature-valid true\n", "SKIN-AGENT model slim\n",
                                "SKIN-AGENT texture-sha256 " + hash + "\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;

  // The server's address is in the agent's JVM argument.
  const std::string marker = "=http://127.0.0.1:";
  const auto at_marker = log.find(marker);
  ASSERT_NE(at_marker, std::string::npos) << log;
  // stoi stops at the first character that is not a digit, so text such as "40123/path" after the
  // marker gives 40123.
  const auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at_marker + marker.size())));
  bool refused = false;
  // The listener need not be gone at the moment the exit event arrives, so the check repeats for
  // up to 100 rounds of 20 ms, about two seconds.
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = port_refuses(port);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  // Looks beyond the one port: the core may hold no listening socket at all.
  EXPECT_EQ(listeners_of(core->pid()), 0u);
}

// Covers the path where no game ever starts, so no game exit can stop the skin server. The key
// file checked at the end matters: without it, a launch that failed before the session would also
// leave no listener and pass.
TEST_F(SkinLaunch, ALaunchThatFailsAfterTheSessionLeavesNoListener) {
  // The game's log cannot be placed, which the launch finds only after the session.
  fs::create_directories(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", data / "logs");
  launch(2);
  // Only one request was sent, so the first response belongs to it.
  auto frames = until([](const json::value& f) { return at(f, "type") == "response"; });
  ASSERT_TRUE(at(frames.back(), "error").is_string()) << json::compact(frames.back());
  bool none = false;
  for (int i = 0; i < 100 && !none; ++i) {
    none = listeners_of(core->pid()) == 0;
    if (!none) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(none);
  EXPECT_TRUE(fs::exists(data / "skins/local-profile-key.pem"));  // the session was made
}

}  // namespace

}  // namespace rpc
