#include "core/accounts/account_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/uuid.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/raw_secret_service.h"
#include "tests/support/run_task.h"
#include "tests/support/secret_lock.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class AccountList : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *AppState::create(dir / "data");
    ASSERT_TRUE(state->update_db_blocking([](model::Database& db) {
      db.accounts.clear();
      db.active_account_id.reset();
    }));
  }
  void fill_with_offline(std::size_t count) {
    ASSERT_TRUE(state->update_db_blocking([&](model::Database& db) {
      while (db.accounts.size() < count) {
        const std::string n = std::to_string(db.accounts.size());
        db.accounts.push_back({"id-" + n, "offline", "Player" + n, n, "", "", ""});
      }
    }));
  }
  std::vector<model::PlayerAccount> accounts() {
    auto list = player_accounts::view(*state, std::nullopt);
    return list ? list->accounts : std::vector<model::PlayerAccount>{};
  }

  test_support::TempDir dir;
  std::shared_ptr<AppState> state;
};

TEST_F(AccountList, TheLegacyTextKeepsTheKeysInTheirOrder) {
  player_accounts::AccountList list{
      {{"legacy-microsoft", "microsoft", "Alex", "ab", "", "Microsoft", ""}},
      "legacy-microsoft",
      "Alex",
      model::Account{"Alex", "ab", 0},
      "removed"};
  EXPECT_EQ(player_accounts::account_list_text(list),
            R"({"accounts":[{"id":"legacy-microsoft","kind":"microsoft","name":"Alex","uuid":"ab",)"
            R"("server_url":"","server_name":"Microsoft","login_name":""}],)"
            R"("active_account_id":"legacy-microsoft","player_name":"Alex",)"
            R"("account":{"name":"Alex","uuid":"ab","expires_at":0},"notice":"removed"})");
  EXPECT_EQ(
      player_accounts::account_list_text({}),
      R"({"accounts":[],"active_account_id":null,"player_name":"","account":null,"notice":null})");
}

TEST_F(AccountList, AFailedWriteLeavesTheListAsItWas) {
  // A folder in the place of state.json: the rename over it fails.
  fs::remove(dir / "data/state.json");
  fs::create_directories(dir / "data/state.json/in-the-way");
  auto added = test_support::run_task(player_accounts::add_offline_account(*state, "Steve"));
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().empty());
  EXPECT_TRUE(accounts().empty());
  EXPECT_FALSE(test_support::run_task(player_accounts::select_player_account(*state, "anything")));
}

TEST_F(AccountList, AnAccountThatNoLongerFitsTakesItsNewKeychainItemBack) {
  const std::string id = model::new_uuid_v4();
  const std::string secret = std::string(player_accounts::kExternalSecretPrefix) + id;
  test_support::SecretLock lock(secret);
  fill_with_offline(player_accounts::kMaxAccounts);

  auto write = [&](std::string account_id) {
    return player_accounts::AccountWrite{
        .record = {account_id, "yggdrasil", "Alex", std::string(32, 'c'), "https://s.test/", "S",
                   "alex"},
        .replaces = [account_id](const model::PlayerAccount& a) { return a.id == account_id; },
        .secret_name = secret,
        .secret_value = R"({"accessToken":"t","clientToken":"c"})",
    };
  };
  // The list filled up after the caller counted: the write refuses.
  EXPECT_EQ(test_support::run_task(player_accounts::commit_account(*state, write(id))).error(),
            player_accounts::kAccountsFull);
  EXPECT_FALSE(model::secret_exists(secret));
  EXPECT_EQ(accounts().size(), player_accounts::kMaxAccounts);
  EXPECT_FALSE(std::ranges::any_of(accounts(), [&](const auto& a) { return a.id == id; }));

  // Replacing an account in place still fits.
  auto replaced = test_support::run_task(player_accounts::commit_account(*state, write("id-3")));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(accounts()[3].kind, "yggdrasil");
  EXPECT_EQ(accounts().size(), player_accounts::kMaxAccounts);
  EXPECT_TRUE(model::delete_secret(secret));
}

TEST_F(AccountList, ARefusedMicrosoftAccountRestoresTheSessionItHadBefore) {
  test_support::SecretLock lock("microsoft-session");
  ASSERT_TRUE(model::set_secret("microsoft-session", "earlier"));
  fill_with_offline(player_accounts::kMaxAccounts);
  player_accounts::AccountWrite write{
      .record = {"legacy-microsoft", "microsoft", "Alex", "ab", "", "Microsoft", ""},
      .replaces = [](const model::PlayerAccount& a) { return a.kind == "microsoft"; },
      .secret_name = "microsoft-session",
      .secret_value = "new session",
  };
  EXPECT_EQ(
      test_support::run_task(player_accounts::commit_account(*state, std::move(write))).error(),
      player_accounts::kAccountsFull);
  EXPECT_EQ(model::get_secret("microsoft-session"), "earlier");
  EXPECT_TRUE(model::delete_secret("microsoft-session"));
}

TEST_F(AccountList, DeletingRemovesTheAccountsKeychainItem) {
  const std::string id = model::new_uuid_v4();
  const std::string secret = std::string(player_accounts::kExternalSecretPrefix) + id;
  test_support::SecretLock lock(secret);
  ASSERT_TRUE(state->update_db_blocking([&](model::Database& db) {
    db.accounts.push_back({id, "yggdrasil", "Alex", "ab", "https://s.test/", "S", "alex"});
    db.accounts.push_back({"other", "yggdrasil", "Bob", "cd", "https://s.test/", "S", "bob"});
    db.active_account_id = id;
  }));
  ASSERT_TRUE(model::set_secret(secret, "{}"));
  auto removed = test_support::run_task(player_accounts::delete_player_account(*state, id));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->notice);
  EXPECT_FALSE(model::secret_exists(secret));
  EXPECT_EQ(removed->active_account_id, "other");
  // An item that is already gone counts as removed.
  auto second = test_support::run_task(player_accounts::delete_player_account(*state, "other"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->notice);
}

TEST_F(AccountList, AKeychainThatRefusesTheRemovalLeavesANotice) {
  const std::string id = model::new_uuid_v4();
  const std::string secret = std::string(player_accounts::kExternalSecretPrefix) + id;
  test_support::RawSecretService raw;
  const std::string password = "collection-password";
  const std::string collection =
      raw.create_collection("kestroveaccounts" + id.substr(0, 8), password);
  raw.create_item(collection, secret, "{}");
  raw.lock(collection);
  ASSERT_TRUE(state->update_db_blocking([&](model::Database& db) {
    db.accounts.push_back({id, "yggdrasil", "Alex", "ab", "https://s.test/", "S", "alex"});
    db.active_account_id = id;
  }));
  auto removed = test_support::run_task(player_accounts::delete_player_account(*state, id));
  raw.unlock(collection, password);
  raw.delete_collection(collection);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->notice, player_accounts::kCredentialLeftBehind);
  EXPECT_TRUE(removed->accounts.empty());
  EXPECT_FALSE(removed->active_account_id);
}

}  // namespace
