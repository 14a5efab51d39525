#include "core/accounts/launch_account.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/accounts/external_accounts.h"
#include "core/accounts/microsoft_signin.h"
#include "core/accounts/player_accounts.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/offline_uuid.h"
#include "core/base/uuid.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace accounts {

namespace fs = std::filesystem;
using test_support::at;
using test_support::FakeRoute;
using test_support::HttpsFake;
using test_support::parse_json;
using test_support::TestEndpoints;

namespace {

constexpr const char* kLogin = "login.microsoftonline.com";
constexpr const char* kXbox = "user.auth.xboxlive.com";
constexpr const char* kXsts = "xsts.auth.xboxlive.com";
constexpr const char* kGame = "api.minecraftservices.com";
constexpr const char* kSkinSite = "skins.example.test";
constexpr const char* kServer = "https://skins.example.test/api/yggdrasil/";
constexpr const char* kProfileId = "0123456789abcdef0123456789abcdef";
const std::string kMetadata =
    R"({"meta":{"serverName":"Example"},"signaturePublickey":"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"})";

FakeRoute json_route(const json::value& body, int status = 200) {
  FakeRoute route;
  route.status = status;
  route.body = json::compact(body);
  route.content_type = "application/json";
  return route;
}

std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class LaunchAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *state::AppState::create(dir / "data");
    ASSERT_TRUE(state->update_db_blocking(
        [](state::Database& db) { db.settings.microsoft_client_id = "client-1"; }));
    fake.route(kLogin, "/consumers/oauth2/v2.0/token",
               json_route({{"access_token", "ms"}, {"refresh_token", "r2"}}));
    fake.route(kXbox, "/user/authenticate", json_route({{"Token", "xbl"}}));
    fake.route(kXsts, "/xsts/authorize",
               json_route({{"Token", "xsts"}, {"DisplayClaims", {{"xui", {{{"uhs", "hash"}}}}}}}));
    fake.route(kGame, "/authentication/login_with_xbox",
               json_route({{"access_token", "game"}, {"expires_in", 86400}}));
    fake.route(kGame, "/minecraft/profile",
               json_route({{"id", "fedcba98765432100123456789abcdef"}, {"name", "Renamed"}}));
    fake.route(kSkinSite, "/api/yggdrasil/",
               FakeRoute{.body = kMetadata, .content_type = "application/json"});
  }
  // The launch step for `account` as the active account.
  Result<accounts::LaunchAccount> settle(const state::PlayerAccount& account, bool online) {
    EXPECT_TRUE(state->update_db_blocking([&](state::Database& db) {
      auto found = std::find_if(db.accounts.begin(), db.accounts.end(),
                                [&](const auto& a) { return a.id == account.id; });
      if (found == db.accounts.end()) db.accounts.push_back(account);
      db.active_account_id = account.id;
    }));
    return test_support::run_task(accounts::launch_account(*state, online));
  }
  void add(const state::PlayerAccount& account) {
    ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
      db.accounts.push_back(account);
      db.active_account_id = account.id;
    }));
  }
  // A verified agent on disk, so no launch needs to fetch it.
  void place_agent() {
    test_support::write_file(dir / "data/agents/authlib-injector.jar", "agent");
    test_support::write_file(dir / "data/agents/authlib-injector.sha256",
                             base::sha256_hex("agent") + "\n");
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  HttpsFake fake{{kLogin, kXbox, kXsts, kGame, kSkinSite}};
  TestEndpoints endpoints{fake};
};

// One test for every Microsoft case: they share the keychain item.
TEST_F(LaunchAccountTest, MicrosoftSessionsAreReusedOrRefreshedThroughTheWholeChain) {
  const state::PlayerAccount account{"legacy-microsoft", "microsoft", "Steve", "0000", "",
                                     "Microsoft",        ""};
  add(account);
  (void)state::delete_secret("microsoft-session");

  // Offline: the keychain is not even read.
  auto offline = settle(account, false);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(offline->access_token, "0");
  EXPECT_EQ(offline->user_type, "legacy");
  EXPECT_EQ(offline->player_name, "Steve");

  auto store = [](const json::value& session) {
    ASSERT_TRUE(state::set_secret("microsoft-session", json::compact(session)));
  };
  // Well clear of the 120 s margin: a loaded machine may take seconds between
  // this line and the launch step's own reading of the clock.
  store({{"access_token", "cached"}, {"expires_at", now() + 300}, {"refresh_token", "r"}});
  auto reused = settle(account, true);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->access_token, "cached");
  EXPECT_EQ(reused->user_type, "msa");
  EXPECT_TRUE(fake.requests().empty());

  for (const json::value& expires :
       {json::value(now() + 120), json::value(std::to_string(now() + 9999))}) {
    fake.clear_log();
    store({{"access_token", "old"}, {"expires_at", expires}, {"refresh_token", "r"}});
    auto refreshed = settle(account, true);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->access_token, "game");
    EXPECT_EQ(refreshed->player_name, "Renamed");
    EXPECT_EQ(refreshed->uuid, "fedcba98765432100123456789abcdef");
    auto log = fake.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body,
              "client_id=client-1&grant_type=refresh_token&refresh_token=r&scope=XboxLive.signin%"
              "20offline_access");
    EXPECT_EQ(log[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(at(parse_json(log[1].body), "Properties", "RpsTicket"), "d=ms");
    EXPECT_EQ(at(parse_json(log[2].body), "Properties", "UserTokens"), json::array{"xbl"});
    EXPECT_EQ(at(parse_json(log[3].body), "identityToken"), "XBL3.0 x=hash;xsts");
    EXPECT_EQ(log[4].authorization, "Bearer game");
  }
  auto session = parse_json(*state::get_secret("microsoft-session"));
  EXPECT_EQ(at(session, "access_token"), "game");
  EXPECT_EQ(at(session, "refresh_token"), "r2");
  {
    auto db = state->database.lock();
    auto& accounts = (*db)->accounts;
    auto microsoft = std::find_if(accounts.begin(), accounts.end(),
                                  [](auto& a) { return a.kind == "microsoft"; });
    ASSERT_NE(microsoft, accounts.end());
    EXPECT_EQ(microsoft->name, "Renamed");
    EXPECT_EQ((*db)->settings.player_name, "Renamed");  // the active account's name is mirrored
  }

  struct Case {
    std::string stored;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", std::string(accounts::account::kSessionCorrupt)},
      {json::compact(json::value{{"expires_at", now() + 9999}}),
       std::string(accounts::account::kSessionTokenMissing)},
      {json::compact(json::value{{"expires_at", 0}}),
       std::string(accounts::account::kRefreshCredentialMissing)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(state::set_secret("microsoft-session", c.stored));
    EXPECT_EQ(settle(account, true).error(), c.error) << c.stored;
  }
  store({{"expires_at", 0}, {"refresh_token", "r"}});
  fake.route(kLogin, "/consumers/oauth2/v2.0/token", json_route({{"error", "invalid_grant"}}, 400));
  EXPECT_EQ(settle(account, true).error(),
            "刷新 Microsoft 账户失败（HTTP 400），请重新登录并确认拥有 Java 版。");
  {
    TestEndpoints refusing{fake, {kLogin}};
    EXPECT_EQ(settle(account, true).error(), accounts::account::kRefreshUnanswered);
  }
  (void)state::delete_secret("microsoft-session");
}

TEST_F(LaunchAccountTest, ExternalTokensAreValidatedOrRefreshedAndTheAgentPointsAtTheServer) {
  const state::PlayerAccount account{
      "ext-" + base::new_uuid_v4(), "yggdrasil", "Alex", kProfileId, kServer, "Example",
      "alex@example.test"};
  add(account);
  place_agent();
  const std::string secret = "external-account-" + account.id;
  auto store = [&](const json::value& credential) {
    ASSERT_TRUE(state::set_secret(secret, json::compact(credential)));
  };
  auto stored = [&] { return parse_json(*state::get_secret(secret)); };

  // Still valid: the stored token, and no refresh.
  store({{"accessToken", "stored"}, {"clientToken", "client"}});
  fake.route(kSkinSite, "/api/yggdrasil/authserver/validate", FakeRoute{.status = 204});
  auto valid = settle(account, true);
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->access_token, "stored");
  EXPECT_EQ(valid->user_type, "mojang");
  EXPECT_EQ(fake.count(kSkinSite, "/api/yggdrasil/authserver/refresh"), 0u);
  ASSERT_EQ(valid->agent_arguments.size(), 3u);
  EXPECT_EQ(valid->agent_arguments[0],
            "-javaagent:" + (dir / "data/agents/authlib-injector.jar").string() + "=" + kServer);
  EXPECT_EQ(valid->agent_arguments[1],
            "-Dauthlibinjector.yggdrasil.prefetched=" +
                std::string("eyJtZXRhIjp7InNlcnZlck5hbWUiOiJFeGFtcGxlIn0sInNpZ25hdHVyZVB1Ymxp"
                            "Y2tleSI6Ii0tLS0tQkVHSU4gUFVCTElDIEtFWS0tLS0tXG5BQUFBXG4tLS0tLUVO"
                            "RCBQVUJMSUMgS0VZLS0tLS1cbiJ9"));
  EXPECT_EQ(valid->agent_arguments[2], "-Dauthlibinjector.side=client");
  EXPECT_TRUE(fs::exists(accounts::metadata_path(dir / "data", kServer)));

  // Refused: a refresh, which keeps the stored client token when the answer has none.
  fake.route(kSkinSite, "/api/yggdrasil/authserver/validate", json_route({{"error", "x"}}, 403));
  fake.route(kSkinSite, "/api/yggdrasil/authserver/refresh",
             json_route({{"accessToken", "fresh"},
                         {"selectedProfile", {{"id", kProfileId}, {"name", "Alex_2"}}}}));
  auto refreshed = settle(account, true);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->access_token, "fresh");
  EXPECT_EQ(refreshed->player_name, "Alex_2");
  EXPECT_EQ(stored(), (json::value{{"accessToken", "fresh"}, {"clientToken", "client"}}));

  // Another profile: nothing is stored.
  fake.route(kSkinSite, "/api/yggdrasil/authserver/refresh",
             json_route({{"accessToken", "other"},
                         {"selectedProfile",
                          {{"id", "ffffffffffffffffffffffffffffffff"}, {"name", "Bob"}}}}));
  EXPECT_EQ(settle(account, true).error(), accounts::kProfileChanged);
  EXPECT_EQ(at(stored(), "accessToken"), "fresh");

  // A name the game would not take fails after the new token was kept.
  fake.route(kSkinSite, "/api/yggdrasil/authserver/refresh",
             json_route({{"accessToken", "newest"},
                         {"clientToken", "c2"},
                         {"selectedProfile", {{"id", kProfileId}, {"name", "ab"}}}}));
  EXPECT_EQ(settle(account, true).error(), accounts::kNameInvalid);
  EXPECT_EQ(stored(), (json::value{{"accessToken", "newest"}, {"clientToken", "c2"}}));

  // Offline: the cached metadata and the defaults, no request at all.
  fake.clear_log();
  auto offline = settle(account, false);
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(offline->access_token, "0");
  EXPECT_EQ(offline->user_type, "legacy");
  EXPECT_EQ(offline->agent_arguments.size(), 3u);
  EXPECT_TRUE(fake.requests().empty());
  fs::remove(accounts::metadata_path(dir / "data", kServer));
  EXPECT_EQ(settle(account, false).error(), accounts::kMetadataNotCached);

  (void)state::delete_secret(secret);
  EXPECT_EQ(settle(account, true).error(), accounts::kCredentialUnavailable);
}

TEST_F(LaunchAccountTest, OfflineAccountsPlayWithTheirNameBasedUuid) {
  const state::PlayerAccount account{"off", "offline", "Steve", "edited-in-state-json", "", "", ""};
  for (bool online : {true, false}) {
    auto identity = settle(account, online);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->uuid, base::offline_uuid("Steve"));
    EXPECT_EQ(identity->access_token, "0");
    EXPECT_EQ(identity->user_type, "legacy");
    EXPECT_TRUE(identity->agent_arguments.empty());
    EXPECT_TRUE(identity->offline_account);
  }
  ASSERT_TRUE(
      state->update_db_blocking([](state::Database& db) { db.active_account_id = "gone"; }));
  EXPECT_EQ(test_support::run_task(accounts::launch_account(*state, false)).error(),
            accounts::kNoActiveAccount);
}

}  // namespace

}  // namespace accounts
