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

namespace accounts {

namespace fs = std::filesystem;

namespace {

class AccountList : public ::testing::Test {
 protected:
  void SetUp() override {
    state = *state::AppState::create(dir / "data");
    ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
      db.accounts.clear();
      db.active_account_id.reset();
    }));
  }
  void fill_with_offline(std::size_t count) {
    ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
      while (db.accounts.size() < count) {
        const std::string n = std::to_string(db.accounts.size());
        db.accounts.push_back({"id-" + n, "offline", "Player" + n, n, "", "", ""});
      }
    }));
  }
  std::vector<state::PlayerAccount> accounts() {
    auto list = accounts::view(*state, std::nullopt);
    return list ? list->accounts : std::vector<state::PlayerAccount>{};
  }

  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
};

TEST_F(AccountList, TheLegacyTextKeepsTheKeysInTheirOrder) {
  accounts::AccountList list{{{"legacy-microsoft", "microsoft", "Alex", "ab", "", "Microsoft", ""}},
                             "legacy-microsoft",
                             "Alex",
                             state::Account{"Alex", "ab", 0},
                             "removed"};
  EXPECT_EQ(accounts::account_list_text(list),
            R"({"accounts":[{"id":"legacy-microsoft","kind":"microsoft","name":"Alex","uuid":"ab",)"
            R"("server_url":"","server_name":"Microsoft","login_name":""}],)"
            R"("active_account_id":"legacy-microsoft","player_name":"Alex",)"
            R"("account":{"name":"Alex","uuid":"ab","expires_at":0},"notice":"removed"})");
  EXPECT_EQ(
      accounts::account_list_text({}),
      R"({"accounts":[],"active_account_id":null,"player_name":"","account":null,"notice":null})");
}

TEST_F(AccountList, AFailedWriteLeavesTheListAsItWas) {
  // A folder in the place of state.json: the rename over it fails.
  fs::remove(dir / "data/state.json");
  fs::create_directories(dir / "data/state.json/in-the-way");
  auto added = test_support::run_task(accounts::add_offline_account(*state, "Steve"));
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().empty());
  EXPECT_TRUE(accounts().empty());
  EXPECT_FALSE(test_support::run_task(accounts::select_player_account(*state, "anything")));
}

TEST_F(AccountList, AnAccountThatNoLongerFitsTakesItsNewKeychainItemBack) {
  const std::string id = base::new_uuid_v4();
  const std::string secret = std::string(accounts::kExternalSecretPrefix) + id;
  test_support::SecretLock lock(secret);
  fill_with_offline(accounts::kMaxAccounts);

  auto write = [&](std::string account_id) {
    return accounts::AccountWrite{
        .record = {account_id, "yggdrasil", "Alex", std::string(32, 'c'), "https://s.test/", "S",
                   "alex"},
        .replaces = [account_id](const state::PlayerAccount& a) { return a.id == account_id; },
        .secret_name = secret,
        .secret_value = R"({"accessToken":"t","clientToken":"c"})",
    };
  };
  // The list filled up after the caller counted: the write refuses.
  EXPECT_EQ(test_support::run_task(accounts::commit_account(*state, write(id))).error(),
            accounts::kAccountsFull);
  EXPECT_FALSE(state::secret_exists(secret));
  EXPECT_EQ(accounts().size(), accounts::kMaxAccounts);
  EXPECT_FALSE(std::ranges::any_of(accounts(), [&](const auto& a) { return a.id == id; }));

  // Replacing an account in place still fits.
  auto replaced = test_support::run_task(accounts::commit_account(*state, write("id-3")));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(accounts()[3].kind, "yggdrasil");
  EXPECT_EQ(accounts().size(), accounts::kMaxAccounts);
  EXPECT_TRUE(state::delete_secret(secret));
}

TEST_F(AccountList, ARefusedMicrosoftAccountRestoresTheSessionItHadBefore) {
  test_support::SecretLock lock("microsoft-session");
  ASSERT_TRUE(state::set_secret("microsoft-session", "earlier"));
  fill_with_offline(accounts::kMaxAccounts);
  accounts::AccountWrite write{
      .record = {"legacy-microsoft", "microsoft", "Alex", "ab", "", "Microsoft", ""},
      .replaces = [](const state::PlayerAccount& a) { return a.kind == "microsoft"; },
      .secret_name = "microsoft-session",
      .secret_value = "new session",
  };
  EXPECT_EQ(test_support::run_task(accounts::commit_account(*state, std::move(write))).error(),
            accounts::kAccountsFull);
  EXPECT_EQ(state::get_secret("microsoft-session"), "earlier");
  EXPECT_TRUE(state::delete_secret("microsoft-session"));
}

TEST_F(AccountList, DeletingRemovesTheAccountsKeychainItem) {
  const std::string id = base::new_uuid_v4();
  const std::string secret = std::string(accounts::kExternalSecretPrefix) + id;
  test_support::SecretLock lock(secret);
  ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
    db.accounts.push_back({id, "yggdrasil", "Alex", "ab", "https://s.test/", "S", "alex"});
    db.accounts.push_back({"other", "yggdrasil", "Bob", "cd", "https://s.test/", "S", "bob"});
    db.active_account_id = id;
  }));
  ASSERT_TRUE(state::set_secret(secret, "{}"));
  auto removed = test_support::run_task(accounts::delete_player_account(*state, id));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->notice);
  EXPECT_FALSE(state::secret_exists(secret));
  EXPECT_EQ(removed->active_account_id, "other");
  // An item that is already gone counts as removed.
  auto second = test_support::run_task(accounts::delete_player_account(*state, "other"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->notice);
}

TEST_F(AccountList, AKeychainThatRefusesTheRemovalLeavesANotice) {
  const std::string id = base::new_uuid_v4();
  const std::string secret = std::string(accounts::kExternalSecretPrefix) + id;
  test_support::RawSecretService raw;
  const std::string password = "collection-password";
  const std::string collection =
      raw.create_collection("kestroveaccounts" + id.substr(0, 8), password);
  raw.create_item(collection, secret, "{}");
  raw.lock(collection);
  ASSERT_TRUE(state->update_db_blocking([&](state::Database& db) {
    db.accounts.push_back({id, "yggdrasil", "Alex", "ab", "https://s.test/", "S", "alex"});
    db.active_account_id = id;
  }));
  auto removed = test_support::run_task(accounts::delete_player_account(*state, id));
  raw.unlock(collection, password);
  raw.delete_collection(collection);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->notice, accounts::kCredentialLeftBehind);
  EXPECT_TRUE(removed->accounts.empty());
  EXPECT_FALSE(removed->active_account_id);
}

}  // namespace

}  // namespace accounts
