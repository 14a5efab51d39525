#include "core/accounts/external_accounts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/accounts/player_accounts.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/yggdrasil_fake.h"

namespace accounts {

using test_support::at;
using test_support::parse_json;
using test_support::run_task;
using test_support::text;
using Fault = test_support::YggdrasilFake::Fault;

namespace {

constexpr const char* kSite = "skins.example.test";
constexpr const char* kElsewhere = "auth.other.test";
constexpr const char* kPassword = "correct horse battery";
const std::string kAlexId = "0123456789abcdef0123456789abcdef";
const std::string kBobId = "fedcba9876543210fedcba9876543210";

class ExternalAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *state::AppState::create(dir / "data");
    ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
      db.accounts.clear();
      db.active_account_id.reset();
    }));
    test_support::serve_online(fake);
    site.add_user({"alex@example.test", kPassword, {{kAlexId, "Alex"}, {kBobId, "Bob_2"}}, {}});
    other.add_user({"alex@example.test", kPassword, {{kAlexId, "Alex"}}, kAlexId});
  }
  void TearDown() override {
    if (auto list = accounts::view(*state, std::nullopt))
      for (const auto& account : list->accounts)
        if (auto secret = accounts::secret_name(account)) (void)state::delete_secret(*secret);
  }
  Result<json::value> login(std::string server, std::string user = "alex@example.test",
                            std::string password = kPassword,
                            std::optional<std::string> target = std::nullopt) {
    return run_task(accounts::external_account_login(*state, server, user, password, target));
  }
  Result<accounts::AccountList> save(const json::value& login, const std::string& profile) {
    return run_task(accounts::save_external_account(*state, text(at(login, "login_id")), profile));
  }
  std::string file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  test_support::HttpsFake fake{{kSite, kElsewhere, "www.baidu.com", "www.google.com"}};
  test_support::YggdrasilFake site{fake, kSite};
  test_support::YggdrasilFake other{fake, kElsewhere, "/"};
  test_support::TestEndpoints endpoints{fake};
};

TEST_F(ExternalAccounts, ALoginOffersItsProfilesAndSavingKeepsTheChosenOne) {
  auto signed_in = login(std::string(kSite) + "/api/yggdrasil");
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(text(at(*signed_in, "server_url")), site.api_location());
  EXPECT_EQ(at(*signed_in, "server_name"), "Test Skins");
  EXPECT_EQ(at(*signed_in, "profiles"), (json::array{{{"id", kAlexId}, {"name", "Alex"}},
                                                     {{"id", kBobId}, {"name", "Bob_2"}}}));
  json::value sent;
  std::string agent;
  for (const auto& request : fake.requests())
    if (request.path == "/api/yggdrasil/authserver/authenticate") {
      sent = parse_json(request.body);
      for (const auto& [name, value] : request.headers)
        if (name == "User-Agent") agent = value;
    }
  EXPECT_EQ(agent, "Kestrove/0.6.22");
  EXPECT_EQ(at(sent, "agent"), (json::value{{"name", "Minecraft"}, {"version", 1}}));
  EXPECT_EQ(text(at(sent, "clientToken")).size(), 32u);

  // Bob is not bound yet: the refresh binds him.
  auto saved = save(*signed_in, kBobId);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(site.count("refresh"), 1u);
  ASSERT_EQ(saved->accounts.size(), 1u);
  const state::PlayerAccount account = saved->accounts[0];
  EXPECT_EQ(account.kind, "yggdrasil");
  EXPECT_EQ(account.name, "Bob_2");
  EXPECT_EQ(account.uuid, kBobId);
  EXPECT_EQ(account.server_url, site.api_location());
  EXPECT_EQ(account.server_name, "Test Skins");
  EXPECT_EQ(account.login_name, "alex@example.test");
  EXPECT_EQ(saved->active_account_id, account.id);
  auto credential = parse_json(*state::get_secret("external-account-" + account.id));
  EXPECT_TRUE(text(at(credential, "accessToken")).starts_with("access-"));
  EXPECT_EQ(at(credential, "clientToken"), at(sent, "clientToken"));
  // Tokens and the password stay out of the state file.
  const std::string state_text = file(state->state_file());
  EXPECT_EQ(state_text.find(text(at(credential, "accessToken"))), std::string::npos);
  EXPECT_EQ(state_text.find(kPassword), std::string::npos);

  // The pending login was used up.
  EXPECT_EQ(save(*signed_in, kBobId).error(), accounts::kLoginExpired);

  // The same server, user and profile again: the same account, updated in place.
  auto again = login(site.api_location());
  ASSERT_TRUE(again);
  auto updated = save(*again, kBobId);
  ASSERT_TRUE(updated) << updated.error();
  ASSERT_EQ(updated->accounts.size(), 1u);
  EXPECT_EQ(updated->accounts[0].id, account.id);

  // Signing in again for that account may not change server or user, and asks nothing.
  fake.clear_log();
  EXPECT_EQ(login(kElsewhere, "alex@example.test", kPassword, account.id).error(),
            accounts::kReloginChangesAccount);
  EXPECT_EQ(login(site.api_location(), "bob@example.test", kPassword, account.id).error(),
            accounts::kReloginChangesAccount);
  EXPECT_EQ(login(site.api_location(), "alex@example.test", kPassword, "missing").error(),
            accounts::kOriginalAccountGone);
  for (const auto& request : fake.requests()) EXPECT_NE(request.host, kSite);
  // ...and offers only the account's own profile.
  auto relogin = login(site.api_location(), "alex@example.test", kPassword, account.id);
  ASSERT_TRUE(relogin) << relogin.error();
  EXPECT_EQ(at(*relogin, "profiles"), (json::array{{{"id", kBobId}, {"name", "Bob_2"}}}));
}

TEST_F(ExternalAccounts, AProfileTheServerBoundOutsideTheListIsOfferedAlone) {
  const std::string outside(32, 'f');
  site.add_user({"carol@example.test", kPassword, {{kAlexId, "Alex"}}, outside});
  auto signed_in = login(site.api_location(), "carol@example.test");
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(at(*signed_in, "profiles"), (json::array{{{"id", outside}, {"name", "Outside"}}}));
}

TEST_F(ExternalAccounts, ThePasswordGoesOnlyToTheHostThePlayerTyped) {
  site.point_root("https://" + std::string(kElsewhere) + "/");
  EXPECT_EQ(login(kSite).error(),
            "认证服务位于另一个地址：https://auth.other.test/。为保护密码，本次没有发送；"
            "如信任这个地址，请直接填写它后重新登录。");
  EXPECT_EQ(other.count("authenticate"), 0u);
  EXPECT_EQ(site.count("authenticate"), 0u);
  // Typed as it is, the other server is used; it binds a profile itself.
  auto direct = login(kElsewhere);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(at(*direct, "profiles"), (json::array{{{"id", kAlexId}, {"name", "Alex"}}}));
  auto saved = save(*direct, kAlexId);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(other.count("refresh"), 0u);  // already bound: no refresh

  // A pointer within the same host is followed as before.
  site.point_root("/api/yggdrasil/");
  auto pointed = login(kSite);
  ASSERT_TRUE(pointed) << pointed.error();
  EXPECT_EQ(text(at(*pointed, "server_url")), site.api_location());
}

TEST_F(ExternalAccounts, RefusalsOfTheServerAndOfTheInputAreTheirSentences) {
  struct Case {
    std::string endpoint;
    Fault fault;
    std::string error;  // empty: the login succeeds
  };
  const std::vector<Case> cases = {
      {"authenticate", Fault::unauthorized, std::string(accounts::kCredentialsRejected)},
      {"authenticate", Fault::throttled, std::string(accounts::kTooManyAttempts)},
      {"authenticate", Fault::redirect, std::string(accounts::kRedirected)},
      {"authenticate", Fault::body_over_cap, std::string(accounts::kReplyTooLarge)},
      {"metadata", Fault::body_over_cap, std::string(accounts::kReplyTooLarge)},
      {"metadata", Fault::body_at_cap, ""},
  };
  for (const auto& c : cases) {
    site.fail(c.endpoint, c.fault);
    auto result = login(site.api_location());
    if (c.error.empty())
      EXPECT_TRUE(result) << c.endpoint << ": " << result.error();
    else
      EXPECT_EQ(result.error(), c.error) << c.endpoint;
    site.fail(c.endpoint, Fault::none);
  }
  EXPECT_EQ(login(site.api_location(), "alex@example.test", "wrong").error(),
            accounts::kCredentialsRejected);
  for (auto [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"   ", kPassword},
                                                        {"alex", ""},
                                                        {std::string(257, 'a'), kPassword},
                                                        {"alex", std::string(1025, 'p')}})
    EXPECT_EQ(login(site.api_location(), user, password).error(), accounts::kCredentialsMissing);
}

}  // namespace

}  // namespace accounts
