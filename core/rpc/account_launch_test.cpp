// A game launched with an external-server account through the built core:
// the authentication agent (a real premain jar) and its arguments reach the
// game both online and in the offline launch mode.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/accounts/player_accounts.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/uuid.h"
#include "core/game/launch/launch_options.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_game.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/raw_secret_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/yggdrasil_fake.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::CoreLaunch;
using test_support::CoreProcess;
using test_support::read_file;
using test_support::write_file;

namespace {

constexpr const char* kSite = "skins.example.test";
constexpr const char* kAlex = "0123456789abcdef0123456789abcdef";

class ExternalAccountLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::serve_online(fake);
    site.add_user({"alex@example.test", "pw", {{kAlex, "Alex"}}, kAlex});
    auto state = state::AppState::create(data);
    ASSERT_TRUE(state) << state.error();
    const state::Instance instance = test_support::lay_out_fake_game(
        data,
        "--username ${auth_player_name} --uuid ${auth_uuid} --accessToken "
        "${auth_access_token} --userType ${user_type}");
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.instances.push_back(instance);
      db.accounts = {{account_id, "yggdrasil", "Alex", kAlex, site.api_location(), "Test Skins",
                      "alex@example.test"}};
      db.active_account_id = account_id;
    }));
    game::launch::Options options;
    options.java_path = fs::canonical("/usr/bin/java").string();
    options.garbage_collector = "default";
    write_file(data / "instance-options/inst.json", game::launch::write_options(options));
    write_file(data / "instances/inst/fake-game.txt", "exit 0\n");

    const std::string agent = read_file(test_support::fake_agent_jar());
    write_file(data / "agents/authlib-injector.jar", agent);
    write_file(data / "agents/authlib-injector.sha256", base::sha256_hex(agent));
    credential = site.issue("alex@example.test", kAlex);
    ASSERT_TRUE(state::set_secret(secret(), json::compact(credential)));
  }
  void TearDown() override { (void)state::delete_secret(secret()); }
  std::string secret() const { return "external-account-" + account_id; }

  // Launches the instance and reads frames to the game's end; the game's log.
  std::string launch(std::vector<std::string> args) {
    CoreLaunch how;
    how.args = std::move(args);
    how.env = {{"KESTROVE_CORE_DATA_DIR", data.string()}, {"KESTROVE_LEGACY_GUI", std::nullopt}};
    how.working_dir = home.path();
    CoreProcess core(KESTROVE_CORE_EXE, how);
    EXPECT_TRUE(core.read_line());  // ready
    core.send(R"({"id":1,"command":"launch_instance","arguments":{"id":"inst"}})");
    for (;;) {
      auto frame = core.read_frame();
      if (!frame) {
        ADD_FAILURE() << "no game-exit; the core said: " << core.error_output();
        return {};
      }
      if (at(*frame, "type") == "response" && !at(*frame, "error").is_null()) {
        ADD_FAILURE() << *frame;
        return {};
      }
      if (at(*frame, "event") == "game-exit") break;
    }
    return read_file(data / "logs/inst.log");
  }
  void expect_agent(const std::string& log) {
    const std::string jar = (data / "agents/authlib-injector.jar").string();
    for (const std::string line :
         {"JVM -javaagent:" + jar + "=" + site.api_location() + "\n",
          std::string("JVM -Dauthlibinjector.side=client\n"),
          std::string("JVM -Dauthlibinjector.yggdrasil.prefetched="),
          "AGENT " + site.api_location() + "\n", std::string("AGENT side=client\n")})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  test_support::TempDir home;
  fs::path data = home / "data";
  std::string account_id = base::new_uuid_v4();
  json::value credential;
  test_support::HttpsFake fake{{kSite, "www.baidu.com", "www.google.com"}};
  test_support::YggdrasilFake site{fake, kSite};
  test_support::TestEndpoints endpoints{fake};
};

TEST_F(ExternalAccountLaunch, TheAgentArgumentsReachTheGameOnlineAndOffline) {
  const std::string online = launch({});
  expect_agent(online);
  EXPECT_NE(
      online.find("ARG --accessToken\nARG " + test_support::text(at(credential, "accessToken")) +
                  "\nARG --userType\nARG mojang\n"),
      std::string::npos)
      << online;
  EXPECT_EQ(site.count("validate"), 1u);
  EXPECT_EQ(site.count("refresh"), 0u);

  // A token the server no longer accepts is refreshed, and the new pair kept.
  site.expire_tokens();
  const std::string refreshed = launch({});
  EXPECT_EQ(site.count("refresh"), 1u);
  // Read past this process's keychain cache: the core wrote the item.
  const auto values = test_support::RawSecretService().values(secret());
  ASSERT_EQ(values.size(), 1u);
  auto kept = test_support::parse_json(values[0]);
  EXPECT_NE(at(kept, "accessToken"), at(credential, "accessToken"));
  EXPECT_EQ(at(kept, "clientToken"), at(credential, "clientToken"));
  EXPECT_NE(refreshed.find("ARG --accessToken\nARG " + test_support::text(at(kept, "accessToken")) +
                           "\n"),
            std::string::npos)
      << refreshed;

  // The offline launch mode asks no server and plays with the cached metadata.
  fake.clear_log();
  const std::string offline = launch({"--launch-offline", "inst"});
  expect_agent(offline);
  EXPECT_NE(offline.find("ARG --accessToken\nARG 0\nARG --userType\nARG legacy\n"),
            std::string::npos)
      << offline;
  for (const auto& request : fake.requests()) EXPECT_NE(request.host, kSite);
}

}  // namespace

}  // namespace rpc
