// Player accounts through the line protocol of the built core: the offline
// list, Microsoft sign-in by device code and external-server sign-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/accounts/account_list.h"
#include "core/accounts/external_accounts.h"
#include "core/accounts/microsoft_signin.h"
#include "core/base/json.h"
#include "core/base/offline_uuid.h"
#include "core/base/uuid.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/core_session.h"
#include "tests/support/fake_game_service.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/microsoft_chain_fake.h"
#include "tests/support/secret_lock.h"
#include "tests/support/yggdrasil_fake.h"

namespace rpc {

namespace fs = std::filesystem;
using test_support::at;
using test_support::error_of;
using test_support::text;

namespace {

// Talks to the built core as a separate process through `session`, each test in the session's own
// data directory. Tests prepare the state file with `seed`, start the core, then send commands and
// compare the JSON answers or the raw state file.
class AccountCommands : public ::testing::Test {
 protected:
  // Replaces the whole account list and the active id through the state code itself, with no core
  // involved. Call it before `session.start()`, so that the core finds the accounts when it loads
  // its state.
  void seed(const std::vector<state::PlayerAccount>& accounts,
            std::optional<std::string> active = std::nullopt) {
    auto state = state::AppState::create(session.data());
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE((*state)->update_db_blocking([&](state::Database& db) {
      db.accounts = accounts;
      db.active_account_id = active;
    }));
  }
  // For commands expected to succeed: an error in the answer fails the test and is printed, and
  // the bare result is returned. Refusals are checked with `session.ask` directly, where the whole
  // answer matters.
  json::value list(std::string_view command, json::value arguments) {
    json::value answer = session.ask(command, arguments);
    EXPECT_TRUE(at(answer, "error").is_null()) << answer;
    return at(answer, "result");
  }
  // Keeps the order of the list, which the tests rely on; an answer without an accounts array
  // gives an empty vector.
  std::vector<std::string> names(const json::value& account_list) {
    std::vector<std::string> out;
    if (const json::array* accounts = json::array_member(account_list, "accounts"))
      for (const auto& account : *accounts) out.push_back(text(at(account, "name")));
    return out;
  }
  // The raw text rather than parsed JSON, so that tests can compare the file byte for byte or
  // search all of it for a secret.
  std::string state_text() {
    std::ifstream in(session.data() / "state.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test_support::CoreSession session{KESTROVE_CORE_EXE};
};

TEST_F(AccountCommands, OfflineAccountsAreAddedChosenAndRemovedByTheListRules) {
  seed({});
  session.start();
  // The spaces around the name must be trimmed before it is checked and stored.
  json::value added = list("add_offline_account", {{"name", "  Steve  "}});
  ASSERT_EQ(names(added), std::vector<std::string>{"Steve"});
  const json::value& steve = at(added, "accounts", 0);
  // The id is random, so only its form can be checked: a version 4 UUID, with a 4 opening the
  // third group and 8, 9, a or b opening the fourth. The comparison below takes the id from the
  // answer and fixes every other field, including the uuid derived from the name.
  EXPECT_TRUE(std::regex_match(
      text(at(steve, "id")),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(steve, (json::value{{"id", at(steve, "id")},
                                {"kind", "offline"},
                                {"name", "Steve"},
                                {"uuid", base::offline_uuid("Steve")},
                                {"server_url", ""},
                                {"server_name", ""},
                                {"login_name", ""}}));
  // A newly added account becomes the active one, and `player_name` follows it.
  EXPECT_EQ(at(added, "active_account_id"), at(steve, "id"));
  EXPECT_EQ(at(added, "player_name"), "Steve");
  EXPECT_TRUE(at(added, "account").is_null());
  EXPECT_TRUE(at(added, "notice").is_null());

  struct Case {
    json::value name;
    std::string error;
  };
  const std::string invalid(accounts::kPlayerNameInvalid);
  // "steve" collides with Steve because case is ignored. Two and 17 characters lie outside the
  // accepted length, while the 16-character name added further down is still accepted. A number in
  // place of the name is answered as a bad argument, before the name rules apply.
  const std::vector<Case> refused = {
      {"steve", std::string(accounts::kOfflineNameTaken)},
      {"ab", invalid},
      {"abcdefghijklmnopq", invalid},
      {"Ste-ve", invalid},
      {"Ste ve", invalid},
      {"Stéve", invalid},
      {42, "Invalid or missing argument: name"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(session.ask("add_offline_account", {{"name", c.name}}), error_of(c.error)) << c.name;

  list("add_offline_account", {{"name", "Alex"}});
  json::value three = list("add_offline_account", {{"name", "abcdefghijklmnop"}});
  EXPECT_EQ(names(three), (std::vector<std::string>{"Steve", "Alex", "abcdefghijklmnop"}));
  EXPECT_EQ(at(three, "player_name"), "abcdefghijklmnop");

  // Steve is made active again so that the deletion below removes the active account, not just one
  // of the others.
  json::value chosen = list("select_player_account", {{"id", at(steve, "id")}});
  EXPECT_EQ(at(chosen, "active_account_id"), at(steve, "id"));
  EXPECT_EQ(at(chosen, "player_name"), "Steve");
  EXPECT_EQ(session.ask("select_player_account", {{"id", "gone"}}),
            error_of(accounts::kSelectedAccountGone));
  EXPECT_EQ(session.ask("delete_player_account", {{"id", "gone"}}),
            error_of(accounts::kDeletedAccountGone));

  // Deleting the active account makes the first remaining one active.
  json::value two = list("delete_player_account", {{"id", at(steve, "id")}});
  EXPECT_EQ(names(two), (std::vector<std::string>{"Alex", "abcdefghijklmnop"}));
  EXPECT_EQ(at(two, "active_account_id"), at(two, "accounts", 0, "id"));
  EXPECT_EQ(at(two, "player_name"), "Alex");
  EXPECT_TRUE(at(two, "notice").is_null());
  // Removes the other two accounts one after the other, using the ids from the earlier answer,
  // since deleting one does not change the id of the next.
  list("delete_player_account", {{"id", at(two, "accounts", 0, "id")}});
  json::value none = list("delete_player_account", {{"id", at(two, "accounts", 1, "id")}});
  EXPECT_TRUE(at(none, "accounts").as_array().empty());
  EXPECT_TRUE(at(none, "active_account_id").is_null());
  EXPECT_EQ(at(none, "player_name"), "abcdefghijklmnop");  // left as it was

  // Steve can be added again once his offline account is gone, and the list
  // outlives the core.
  list("add_offline_account", {{"name", "steve"}});
  session.start();
  // The calls run from the inside out: "Second" is added and becomes active, then the first
  // account in that answer is selected. Selecting an account must not move it, so the order stays
  // steve, Second.
  EXPECT_EQ(
      names(list(
          "select_player_account",
          {{"id", at(list("add_offline_account", {{"name", "Second"}}), "accounts", 0, "id")}})),
      (std::vector<std::string>{"steve", "Second"}));
}

TEST_F(AccountCommands, FiftyAccountsAreTheMostAndOtherKindsDoNotBlockAnOfflineName) {
  // The fields are id, kind, name, uuid, server address, server name and login name. The external
  // account is called Steve on purpose: only offline accounts compete for an offline name.
  std::vector<state::PlayerAccount> accounts = {
      {"ext", "yggdrasil", "Steve", std::string(32, 'a'), "https://s.test/", "S", "steve@s.test"},
      {"legacy-microsoft", "microsoft", "Alex", std::string(32, 'b'), "", "Microsoft", ""},
  };
  // Two accounts plus Player2 to Player48 make 49, which leaves room for exactly one more.
  while (accounts.size() < 49) {
    const std::string name = "Player" + std::to_string(accounts.size());
    accounts.push_back({"id-" + name, "offline", name, base::offline_uuid(name), "", "", ""});
  }
  seed(accounts, "legacy-microsoft");
  session.start();
  // Takes the last free place, with a name that differs only in case from the external account's.
  json::value full = list("add_offline_account", {{"name", "steve"}});
  ASSERT_EQ(at(full, "accounts").as_array().size(), 50u);
  EXPECT_EQ(at(full, "accounts", 49, "name"), "steve");
  EXPECT_TRUE(at(full, "account").is_null());  // the Microsoft account is no longer active

  // A refused command must leave the state file exactly as it was, so the whole text is compared
  // and not just the number of accounts.
  const std::string before = state_text();
  EXPECT_EQ(session.ask("add_offline_account", {{"name", "Another"}}),
            error_of(accounts::kAccountsFull));
  EXPECT_EQ(state_text(), before);
}

TEST_F(AccountCommands, MicrosoftSignInRunsThroughTheDeviceCodeRows) {
  // This secret has a fixed name instead of one per session. A leftover entry is deleted under the
  // lock, so that the check at the end speaks of this run alone.
  test_support::SecretLock lock("microsoft-session");
  (void)state::delete_secret("microsoft-session");
  seed({{"off", "offline", "Steve", "", "", "", ""}}, "off");
  {
    auto state = state::AppState::create(session.data());
    // Written before the core starts, so that the sign-in finds a client id in its settings.
    ASSERT_TRUE((*state)->update_db_blocking([](state::Database& db) {
      db.settings.microsoft_client_id = "00000000-0000-4000-8000-000000000001";
    }));
  }
  // The chain and the endpoints both refer to `fake`, so it is declared first and destroyed last.
  // All three exist before the core is started.
  test_support::HttpsFake fake{test_support::MicrosoftChainFake::hosts()};
  test_support::MicrosoftChainFake chain{fake};
  test_support::TestEndpoints endpoints{fake};
  const fs::path opened = session.home() / "opened";
  const fs::path opener = session.home() / "opener";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << opened.string() << "\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  session.start({{"KESTROVE_TEST_OPENER", opener.string()}});

  // Polling before a sign-in has begun is an error, not a pending answer.
  EXPECT_EQ(session.ask("poll_login"), error_of(accounts::account::kNoSignin));
  json::value begun = session.ask("begin_login");
  EXPECT_EQ(at(begun, "result", "user_code"), "ABCD-EFGH");
  EXPECT_EQ(at(begun, "result", "interval"), 1);
  // The user has not approved yet, so the answer is pending and the sign-in goes on.
  EXPECT_EQ(session.ask("poll_login"), test_support::result_of({{"pending", true}}));

  EXPECT_EQ(session.ask("open_login_page"), test_support::result_of(nullptr));
  // The opener runs as a process of its own, so its file is waited for, up to 100 times 20 ms.
  for (int i = 0; i < 100 && !fs::exists(opened); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(opened);
  std::string count, url;
  std::getline(in, count);
  std::getline(in, url);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(url, "https://www.microsoft.com/link");

  chain.approve();
  json::value finished;
  // The service asks for one second between polls, so the approval may not show at once; 40 rounds
  // with 100 ms pauses leave several seconds for it.
  for (int i = 0; i < 40; ++i) {
    finished = session.ask("poll_login");
    if (at(finished, "result", "pending") == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(finished, test_support::result_of({{"pending", false}}));
  // However often the loop asked, the service may have seen only two token requests. A command
  // that comes too early for the interval has to be answered without contacting it.
  EXPECT_EQ(chain.token_polls(), 2u);
  const std::string saved = state_text();
  // The account itself belongs in the state file, but none of the tokens from the chain of
  // services may appear there.
  EXPECT_NE(saved.find("\"legacy-microsoft\""), std::string::npos);
  for (std::string token : {"game-token", "ms-refresh", "ms-token", "xsts-token"})
    EXPECT_EQ(saved.find(token), std::string::npos) << token;

  // Signing out has to remove both halves: the account in the state file and the session in the
  // secret store.
  EXPECT_EQ(session.ask("sign_out"), test_support::result_of(nullptr));
  EXPECT_EQ(state_text().find("legacy-microsoft"), std::string::npos);
  EXPECT_FALSE(state::secret_exists("microsoft-session"));
}

// Adds a fake external account server with one user, who has a single profile. `site` and
// `endpoints` are built on `fake`, so the order of these members matters.
class ExternalAccountCommands : public AccountCommands {
 protected:
  // The server and its user are in place before the core starts, so no command can meet a
  // half-prepared site.
  void SetUp() override {
    seed({});
    test_support::serve_online(fake);
    site.add_user({"alex@example.test", "secret-pass", {{kAlex, "Alex"}}, kAlex});
    session.start();
  }
  // Credentials are stored apart from the state file, under names made from the account ids. The
  // ids are random, so they are read back from the saved state to delete what the test left
  // behind.
  void TearDown() override {
    auto state = state::AppState::create(session.data());
    if (state)
      if (auto db = (*state)->database.lock())
        for (const auto& account : (*db)->accounts)
          (void)state::delete_secret("external-account-" + account.id);
  }
  // Returns the whole answer, so that callers can pick the `login_id` out of the result. Each call
  // opens another pending login.
  json::value login() {
    return session.ask(
        "external_account_login",
        {{"server", kSite}, {"username", "alex@example.test"}, {"password", "secret-pass"}});
  }
  static constexpr const char* kSite = "skins.example.test";
  static constexpr const char* kAlex = "0123456789abcdef0123456789abcdef";
  test_support::HttpsFake fake{{kSite, "www.baidu.com", "www.google.com"}};
  test_support::YggdrasilFake site{fake, kSite, "/"};
  test_support::TestEndpoints endpoints{fake};
};

TEST_F(ExternalAccountCommands, ArgumentsAreReadInOrderAndNothingIsSentWithoutAPassword) {
  EXPECT_EQ(session.ask("external_account_login", {{"server", kSite}, {"username", "alex"}}),
            error_of("Invalid or missing argument: password"));
  EXPECT_EQ(session.ask("external_account_login", {{"username", "alex"}, {"password", "p"}}),
            error_of("Invalid or missing argument: server"));
  // Only the account server's host is checked, because the core may contact other hosts for
  // reasons of its own.
  for (const auto& request : fake.requests()) EXPECT_NE(request.host, kSite);

  // An optional argument given as null counts as absent.
  json::value signed_in = session.ask("external_account_login", {{"server", kSite},
                                                                 {"username", "alex@example.test"},
                                                                 {"password", "secret-pass"},
                                                                 {"targetId", nullptr}});
  EXPECT_EQ(at(signed_in, "result", "profiles"), (json::array{{{"id", kAlex}, {"name", "Alex"}}}));
  // The missing argument is found before the pending login is touched, so the same login can still
  // be saved below, this time with its id spelled `loginId`.
  EXPECT_EQ(
      session.ask("save_external_account", {{"login_id", at(signed_in, "result", "login_id")}}),
      error_of("Invalid or missing argument: profile"));
  json::value saved =
      session.ask("save_external_account",
                  {{"loginId", at(signed_in, "result", "login_id")}, {"profile", kAlex}});
  EXPECT_EQ(at(saved, "result", "accounts", 0, "kind"), "yggdrasil");
  EXPECT_EQ(at(saved, "result", "active_account_id"), at(saved, "result", "accounts", 0, "id"));
  // Neither the password nor the tokens reach the state file or the core's output.
  auto credential = test_support::parse_json(
      *state::get_secret("external-account-" + text(at(saved, "result", "accounts", 0, "id"))));
  const std::string output = session.process().error_output();
  for (std::string secret : {std::string("secret-pass"), text(at(credential, "accessToken")),
                             text(at(credential, "clientToken"))}) {
    // Searching for an empty text succeeds at position 0, so a credential without a token is
    // reported here instead of looking like a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(state_text().find(secret), std::string::npos) << secret;
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ExternalAccountCommands, FourPendingLoginsAreClearedByTheFifthAndCancelDropsOne) {
  std::vector<json::value> logins;
  // The fifth login finds four pending, and all four are dropped, not just the oldest; only the
  // new one remains.
  for (int i = 0; i < 5; ++i) logins.push_back(at(login(), "result", "login_id"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(session.ask("save_external_account", {{"login_id", logins[i]}, {"profile", kAlex}}),
              error_of(accounts::kLoginExpired));
  // A profile the login did not offer is refused, and the attempt uses the login up: the correct
  // profile right afterwards gets the expired answer.
  EXPECT_EQ(session.ask("save_external_account", {{"login_id", logins[4]}, {"profile", "other"}}),
            error_of(accounts::kProfileNotOffered));
  EXPECT_EQ(session.ask("save_external_account", {{"login_id", logins[4]}, {"profile", kAlex}}),
            error_of(accounts::kLoginExpired));

  json::value cancelled = at(login(), "result", "login_id");
  EXPECT_EQ(session.ask("cancel_external_login", {{"login_id", cancelled}}),
            test_support::result_of(nullptr));
  EXPECT_EQ(session.ask("save_external_account", {{"login_id", cancelled}, {"profile", kAlex}}),
            error_of(accounts::kLoginExpired));
  // A fresh login can still be saved after all the refusals. Its account is at index 0, so none of
  // the refused attempts stored one.
  json::value kept = at(login(), "result", "login_id");
  EXPECT_EQ(at(session.ask("save_external_account", {{"login_id", kept}, {"profile", kAlex}}),
               "result", "accounts", 0, "name"),
            "Alex");
}

}  // namespace

}  // namespace rpc
