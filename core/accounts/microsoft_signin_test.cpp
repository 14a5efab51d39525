/*
 * Drives sign-in, polling and sign-out against faked HTTPS services, with a real app state in a
 * temporary directory and the session under its real secret name. The fixture starts each test
 * with an empty account list and a valid client id; the chain fake then decides how the services
 * answer. Time is not waited for: tests rewrite the clock members of the pending sign-in instead.
 * Results are checked in what the calls return, in the stored state and in the number of requests
 * sent.
 */
#include "core/accounts/microsoft_signin.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/accounts/account_list.h"
#include "core/accounts/microsoft_account.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "tests/support/https_fake.h"
#include "tests/support/json_values.h"
#include "tests/support/microsoft_chain_fake.h"
#include "tests/support/run_task.h"
#include "tests/support/secret_lock.h"
#include "tests/support/temp_dir.h"

namespace accounts {

using test_support::at;
using test_support::parse_json;
using test_support::run_task;

namespace {

// Well-formed, so it passes the UUID check in begin_login.
constexpr const char* kClientId = "00000000-0000-4000-8000-000000000001";

// Member order matters: lock is built first and destroyed last, around everything else, and fake
// must exist before chain and endpoints, which are constructed from it.
class MicrosoftSignin : public ::testing::Test {
 protected:
  // Removes a session left under the shared secret name, then empties the list so that tests can
  // count accounts from zero.
  void SetUp() override {
    (void)state::delete_secret("microsoft-session");
    state = *state::AppState::create(dir / "data");
    ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
      db.accounts.clear();
      db.active_account_id.reset();
    }));
    set_client_id(kClientId);
  }
  void TearDown() override { (void)state::delete_secret("microsoft-session"); }
  void set_client_id(std::string id) {
    ASSERT_TRUE(state->update_db_blocking(
        [&](state::Database& db) { db.settings.microsoft_client_id = id; }));
  }
  // The held sign-in with some of its members changed, as time would change them.
  void age(const json::object& members) {
    // The held JSON is const and shared, so the change is made on a copy that replaces it, as
    // poll_login does.
    auto slot = state->pending_signin.lock();
    ASSERT_TRUE(slot && **slot);
    json::value changed = ***slot;
    for (const auto& [key, value] : members) changed.as_object()[key] = value;
    **slot = std::make_shared<const json::value>(std::move(changed));
  }
  // Null stands for no pending sign-in, which lets tests check the slot without touching its lock.
  json::value held() {
    auto slot = state->pending_signin.lock();
    return slot && **slot ? ***slot : json::value(nullptr);
  }
  Result<json::value> poll() { return run_task(accounts::account::poll_login(*state)); }
  // Folds a failure into {"error": sentence}, so a failed comparison prints the reason instead of
  // reading a missing value.
  static json::value outcome(const Result<json::value>& result) {
    return result ? *result : json::value{{"error", result.error()}};
  }
  std::size_t requests_to(std::string_view path) { return fake.count("", path); }

  test_support::SecretLock lock{"microsoft-session"};
  test_support::TempDir dir;
  std::shared_ptr<state::AppState> state;
  test_support::HttpsFake fake{test_support::MicrosoftChainFake::hosts()};
  test_support::MicrosoftChainFake chain{fake};
  test_support::TestEndpoints endpoints{fake};
};

TEST_F(MicrosoftSignin, TheClientIdMustBeAUuid) {
  // Empty, not hexadecimal, and eight digits where a UUID has 32.
  for (std::string id : {"", "client-1", "0000-0000"}) {
    set_client_id(id);
    EXPECT_EQ(run_task(accounts::account::begin_login(*state)).error(),
              accounts::account::kClientIdMissing)
        << id;
  }
  // Braces and missing dashes are both accepted.
  for (std::string id :
       {"{00000000-0000-4000-8000-000000000001}", "00000000000040008000000000000001"}) {
    set_client_id(id);
    EXPECT_TRUE(run_task(accounts::account::begin_login(*state))) << id;
  }
  std::string sent;
  // The loop keeps the last matching body, the one sent for the undashed id, and so shows that the
  // id goes out as typed, without dashes being added.
  for (const auto& request : fake.requests())
    if (request.path == "/consumers/oauth2/v2.0/devicecode") sent = request.body;
  EXPECT_EQ(sent,
            "client_id=00000000000040008000000000000001&scope=XboxLive.signin%20offline_access");
  EXPECT_EQ(outcome(poll()), (json::value{{"pending", true}}));
}

// Offline the refusal says that signing in needs the internet, and no code
// is asked for.
TEST(MicrosoftSigninOffline, TheRefusalSaysSigningInNeedsTheInternet) {
  // Set up by hand because the fixture would bring the chain fake along.
  test_support::TempDir dir;
  auto state = *state::AppState::create(dir / "data");
  // The id is valid, which leaves the missing connection as the one reason to refuse.
  ASSERT_TRUE(state->update_db_blocking(
      [](state::Database& db) { db.settings.microsoft_client_id = kClientId; }));
  // The services' hosts, none of them answering the connectivity check.
  test_support::HttpsFake fake{test_support::MicrosoftChainFake::hosts()};
  test_support::TestEndpoints endpoints{fake};
  EXPECT_EQ(run_task(accounts::account::begin_login(*state)).error(),
            "登录 Microsoft 账号需要联网。连接网络后再登录。");
  EXPECT_EQ(fake.count("", "/consumers/oauth2/v2.0/devicecode"), 0u);
}

// Follows one device code from its first poll through throttling, slow_down and a failed chain to
// the stored account.
TEST_F(MicrosoftSignin, PollsAreThrottledSlowedDownAndFinishTheChain) {
  // No interval is sent, so begin_login must report it as null and polling falls back to 5
  // seconds.
  chain.device_code(std::nullopt, 900);
  auto begun = run_task(accounts::account::begin_login(*state));
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(*begun, (json::value{{"user_code", "ABCD-EFGH"},
                                 {"verification_uri", "https://www.microsoft.com/link"},
                                 {"expires_in", 900},
                                 {"interval", nullptr}}));

  // Two polls at once send one token request; more polls within the interval send none.
  {
    // Both coroutines run on one thread. The first stamps last_poll before it suspends on its
    // request, so the second is answered by the throttle; both say pending, and the count of one
    // below tells them apart.
    boost::asio::io_context io;
    auto first =
        boost::asio::co_spawn(io, accounts::account::poll_login(*state), boost::asio::use_future);
    auto second =
        boost::asio::co_spawn(io, accounts::account::poll_login(*state), boost::asio::use_future);
    io.run();
    EXPECT_EQ(outcome(first.get()), (json::value{{"pending", true}}));
    EXPECT_EQ(outcome(second.get()), (json::value{{"pending", true}}));
  }
  EXPECT_EQ(outcome(poll()), (json::value{{"pending", true}}));
  EXPECT_EQ(chain.token_polls(), 1u);

  // Without an interval of its own, slow_down makes it 10, then 15.
  chain.slow_down(true);
  for (std::uint64_t interval : {10u, 15u}) {
    // Putting last_poll back to 0 opens the throttle without waiting out the interval.
    age({{"last_poll", 0}});
    EXPECT_EQ(outcome(poll()), (json::value{{"pending", true}}));
    EXPECT_EQ(at(held(), "interval"), interval);
  }
  // One from the simultaneous pair and one from each round of the loop.
  EXPECT_EQ(chain.token_polls(), 3u);

  // A failed chain keeps the pending sign-in.
  chain.slow_down(false);
  // The token request now succeeds, but the profile step answers 404, so the failure comes late in
  // the chain.
  chain.approve();
  chain.without_game();
  age({{"last_poll", 0}});
  EXPECT_EQ(poll().error(), "Java 版所有权检查失败（HTTP 404），请重新登录并确认拥有 Java 版。");
  EXPECT_FALSE(held().is_null());

  // The same device code is polled again without a new begin_login, which works because the slot
  // was kept.
  chain.profile("fedcba98765432100123456789abcdef", "Chained");
  age({{"last_poll", 0}});
  EXPECT_EQ(outcome(poll()), (json::value{{"pending", false}}));
  // Success empties the slot, so one more poll finds no sign-in.
  EXPECT_TRUE(held().is_null());
  EXPECT_EQ(poll().error(), accounts::account::kNoSignin);

  auto list = accounts::view(*state, std::nullopt);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->accounts.size(), 1u);
  EXPECT_EQ(list->accounts[0],
            (state::PlayerAccount{"legacy-microsoft", "microsoft", "Chained",
                                  "fedcba98765432100123456789abcdef", "", "Microsoft", ""}));
  // poll_login asks complete() to make the account active, though none was active before.
  EXPECT_EQ(list->active_account_id, "legacy-microsoft");
  EXPECT_EQ(list->account, (state::Account{"Chained", "fedcba98765432100123456789abcdef", 0}));
  auto session = parse_json(*state::get_secret("microsoft-session"));
  EXPECT_EQ(at(session, "access_token"), "game-token");
  EXPECT_EQ(at(session, "refresh_token"), "ms-refresh");
}

TEST_F(MicrosoftSignin, AnExpiredCodeFailsThoughTheSlotHoldsIt) {
  ASSERT_TRUE(run_task(accounts::account::begin_login(*state)));
  // 1000 plus the code's lifetime lies far in the past, so the expiry check refuses before a token
  // request is sent.
  age({{"started_at", 1000}});
  EXPECT_EQ(poll().error(), accounts::account::kCodeExpired);
  EXPECT_FALSE(held().is_null());
  EXPECT_EQ(chain.token_polls(), 0u);

  // A second begin replaces the first.
  ASSERT_TRUE(run_task(accounts::account::begin_login(*state)));
  // The new code has its own started_at and a last_poll of 0, so neither expiry nor throttle holds
  // it back.
  EXPECT_TRUE(poll());
}

// Covers the two refusals that come after the services have all answered, and checks that storage
// is untouched by them.
TEST_F(MicrosoftSignin, NothingIsKeptWithoutARefreshTokenOrRoomInTheList) {
  chain.approve();
  chain.without_refresh_token();
  ASSERT_TRUE(run_task(accounts::account::begin_login(*state)));
  // No session is stored yet, so there is no older refresh token to fall back on.
  EXPECT_EQ(poll().error(), accounts::account::kRefreshTokenMissing);
  EXPECT_FALSE(state::secret_exists("microsoft-session"));

  // Fifty offline entries fill the list, and none is a Microsoft entry that the new account could
  // replace.
  ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
    for (int i = 0; i < 50; ++i)
      db.accounts.push_back(
          {"id-" + std::to_string(i), "offline", "P" + std::to_string(i), "", "", "", ""});
  }));
  // This refresh token would fill the gap in the reply, so the full list is what stops the
  // sign-in. It also gives the test a session to compare afterwards.
  ASSERT_TRUE(state::set_secret("microsoft-session",
                                R"({"access_token":"a","expires_at":1,"refresh_token":"kept"})"));
  const std::string before = *state::get_secret("microsoft-session");
  // The first poll already asked for the profile; clearing the log makes the count below cover the
  // second poll alone.
  fake.clear_log();
  age({{"last_poll", 0}});
  EXPECT_EQ(poll().error(), accounts::kAccountsFull);
  EXPECT_EQ(requests_to("/minecraft/profile"), 1u);  // the whole chain ran
  EXPECT_EQ(state::get_secret("microsoft-session"), before);
  EXPECT_EQ(accounts::view(*state, std::nullopt)->accounts.size(), 50u);
}

// First another account is active and must stay so, then the Microsoft account is active and the
// choice has to move.
TEST_F(MicrosoftSignin, SigningOutRemovesTheAccountAndItsSession) {
  ASSERT_TRUE(state::set_secret("microsoft-session", "{}"));
  ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
    db.accounts = {{"off", "offline", "Steve", "", "", "", ""},
                   {"legacy-microsoft", "microsoft", "Alex", "ab", "", "Microsoft", ""},
                   {"off2", "offline", "Bob", "", "", "", ""}};
    db.active_account_id = "off2";
  }));
  ASSERT_TRUE(accounts::account::sign_out(*state));
  auto kept = accounts::view(*state, std::nullopt);
  EXPECT_EQ(kept->accounts.size(), 2u);
  EXPECT_EQ(kept->active_account_id, "off2");
  EXPECT_FALSE(state::secret_exists("microsoft-session"));

  // The account is added back behind "off" and "off2", so the first remaining entry after signing
  // out is "off".
  ASSERT_TRUE(state->update_db_blocking([](state::Database& db) {
    db.accounts.push_back({"legacy-microsoft", "microsoft", "Alex", "ab", "", "Microsoft", ""});
    db.active_account_id = "legacy-microsoft";
  }));
  ASSERT_TRUE(accounts::account::sign_out(*state));
  auto moved = accounts::view(*state, std::nullopt);
  EXPECT_EQ(moved->active_account_id, "off");
  // The player name in the view follows the newly active account.
  EXPECT_EQ(moved->player_name, "Steve");
  EXPECT_FALSE(moved->account);
}

}  // namespace

}  // namespace accounts
