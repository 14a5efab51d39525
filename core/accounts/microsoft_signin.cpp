/*
 * Signs a player in by device code and later hands out a usable game token. Beginning a sign-in
 * puts the platform's reply, with two clock members added, into the pending slot of the app state;
 * polling needs that slot filled, and empties it once the account is stored. The slot's JSON is
 * immutable, so a change copies it and swaps the pointer under the lock. Approval and refresh both
 * end in complete(), which writes the session that valid_game_token reads and sign_out deletes.
 */
#include "core/accounts/microsoft_signin.h"

#include <algorithm>
#include <memory>

#include "core/accounts/account_http.h"
#include "core/accounts/microsoft_account.h"
#include "core/accounts/player_accounts.h"
#include "core/base/sentences.h"
#include "core/base/wall_clock.h"
#include "core/net/connectivity.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"
#include "platform/open_url.h"

namespace accounts::account {
namespace {

constexpr std::size_t kMaxReplyBytes = 1'048'576;
// Seconds, used while polling when the device-code reply named no lifetime or interval of its own.
constexpr std::uint64_t kDefaultExpiry = 900;
constexpr std::uint64_t kDefaultInterval = 5;

// Copies the id out, so the database lock is released on return and callers hold none while they
// await the network.
Result<std::string> client_id(state::AppState& state) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(state::kDatabaseLockBroken));
  return (*db)->settings.microsoft_client_id;
}

// Keeps the key in the result with a null value, so the page gets the same four keys whatever the
// platform left out.
json::value member_or_null(const json::value& object, std::string_view key) {
  const json::value* found = json::member(object, key);
  return found ? *found : json::value(nullptr);
}

}  // namespace

// The slot is filled last, so a failed attempt leaves an earlier pending sign-in in place, while a
// successful one replaces it. The device code itself stays in the slot and is not part of the
// result.
boost::asio::awaitable<Result<json::value>> begin_login(state::AppState& state) {
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  // Checked before the client id, so an offline player hears about the connection even when the id
  // is wrong too.
  if (!co_await net::is_online(client)) co_return fail(std::string(kSigninNeedsInternet));
  KS_CO_TRY_ASSIGN(std::string id, client_id(state));
  if (!accounts::uuid_digits(id)) co_return fail(std::string(kClientIdMissing));

  auto request = accounts::post(
      std::string(net::kMicrosoftOauthBase) + "/devicecode", "application/x-www-form-urlencoded",
      accounts::form({{"client_id", id}, {"scope", std::string(kScope)}}));
  auto reply = co_await accounts::exchange(client, std::move(request), kMaxReplyBytes);
  if (!reply) co_return fail(std::string(kDeviceCodeUnreachable));
  KS_CO_TRY_ASSIGN(json::value code, json_response(*reply, kDeviceCodeStep));
  // Only an object can carry a device code; anything else is a malformed reply.
  if (!code.is_object()) co_return fail(base::fill(kStepReplyInvalid, {kDeviceCodeStep}));
  // The two members drive poll_login: started_at anchors the expiry, and a last_poll of 0 lets the
  // first poll through at once.
  code.as_object()["started_at"] = base::seconds();
  code.as_object()["last_poll"] = 0;

  // Must be built before code is moved into the slot below.
  json::value result = {{"user_code", member_or_null(code, "user_code")},
                        {"verification_uri", member_or_null(code, "verification_uri")},
                        {"expires_in", member_or_null(code, "expires_in")},
                        {"interval", member_or_null(code, "interval")}};
  auto slot = state.pending_signin.lock();
  if (!slot) co_return fail(std::string(kSigninLockBroken));
  **slot = std::make_shared<const json::value>(std::move(code));
  co_return result;
}

boost::asio::awaitable<Result<json::value>> poll_login(state::AppState& state) {
  json::value pending;
  {
    // Reading last_poll and stamping the new one happen under one lock and before the request goes
    // out, so of two polls at the same moment the second finds the stamp and sends nothing. The
    // rest works on the copy in pending, without the lock.
    auto slot = state.pending_signin.lock();
    if (!slot) co_return fail(std::string(kSigninLockBroken));
    if (!**slot) co_return fail(std::string(kNoSignin));
    const json::value& held = ***slot;
    const std::uint64_t now = base::seconds();
    const std::uint64_t started = json::uint_member(held, "started_at").value_or(0);
    const std::uint64_t expires = json::uint_member(held, "expires_in").value_or(kDefaultExpiry);
    // The last second still counts: started at 1000 with 900 to live, a poll at 1900 goes on and
    // one at 1901 fails.
    if (now > started + expires) co_return fail(std::string(kCodeExpired));
    const std::uint64_t last = json::uint_member(held, "last_poll").value_or(0);
    const std::uint64_t interval = json::uint_member(held, "interval").value_or(kDefaultInterval);
    // With a last poll at 1000 and an interval of 5, 1004 is answered here without a request and
    // 1005 goes through.
    if (now < last + interval) co_return json::value{{"pending", true}};
    pending = held;
    pending.as_object()["last_poll"] = now;
    **slot = std::make_shared<const json::value>(pending);
  }

  KS_CO_TRY_ASSIGN(std::string id, client_id(state));
  auto device_code = json::text_member(pending, "device_code");
  if (!device_code) co_return fail(std::string(kSigninBroken));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  auto request =
      token_request(accounts::form({{"client_id", id},
                                    {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                    {"device_code", std::string(*device_code)}}));
  auto reply = co_await accounts::exchange(client, std::move(request), kMaxReplyBytes);
  if (!reply) co_return fail(std::string(kPollUnreachable));
  // json_response is not used because it would turn an error status into a failed step, while here
  // the error member of such a reply decides what happens next.
  auto answer = reply->body_state == accounts::Body::complete ? net::parse_document(reply->body)
                                                              : std::nullopt;
  if (!answer) co_return fail(std::string(kPollReplyInvalid));

  if (auto error = json::text_member(*answer, "error")) {
    if (*error == "slow_down") {
      auto slot = state.pending_signin.lock();
      if (!slot) co_return fail(std::string(kSigninLockBroken));
      // The lock was free during the request, so the slot may have been emptied meanwhile.
      if (**slot) {
        json::value slower = ***slot;
        auto interval = json::uint_member(pending, "interval");
        // Five seconds are added to the interval: none becomes 10, the default 5 plus 5, and 10
        // becomes 15.
        slower.as_object()["interval"] = interval ? *interval + 5 : 10;
        **slot = std::make_shared<const json::value>(std::move(slower));
      }
      co_return json::value{{"pending", true}};
    }
    if (*error == "authorization_pending") co_return json::value{{"pending", true}};
    co_return fail(std::string(kSigninRefused));
  }

  // The slot is emptied after this succeeds; if the chain fails, the early return keeps the
  // sign-in so that it can be polled again.
  KS_CO_TRY(co_await complete(state, std::move(*answer), true));
  auto slot = state.pending_signin.lock();
  if (!slot) co_return fail(std::string(kSigninLockBroken));
  (*slot)->reset();
  co_return json::value{{"pending", false}};
}

// The outcome of deleting the secret is not looked at, so a session that is already gone does not
// stop the account from leaving the list.
Result<void> sign_out(state::AppState& state) {
  (void)state::delete_secret(kSessionSecret);
  return state.update_db_blocking([](state::Database& db) {
    std::erase_if(db.accounts, [](const auto& account) { return account.kind == "microsoft"; });
    // The first remaining account takes over, or none if the list is empty; an active account of
    // another kind is left alone. sync_active comes last because it needs the final list and id.
    if (db.active_account_id == kAccountId)
      db.active_account_id =
          db.accounts.empty() ? std::nullopt : std::optional<std::string>(db.accounts.front().id);
    accounts::sync_active(db);
  });
}

Result<void> open_login_page() {
  if (int error = platform::open_url(std::string(net::kMicrosoftDeviceLoginPage)); error != 0)
    return fail(base::os_error_text(error));
  return {};
}

boost::asio::awaitable<Result<std::string>> valid_game_token(state::AppState& state) {
  KS_CO_TRY_ASSIGN(std::string stored, state::get_secret(kSessionSecret));
  auto session = net::parse_document(stored);
  if (!session) co_return fail(std::string(kSessionCorrupt));

  // At 1000 a token expiring at 1121 is reused and one expiring at 1120 is refreshed. A session
  // without expires_at goes on to the refresh as well.
  if (auto expires_at = json::uint_member(*session, "expires_at");
      expires_at && *expires_at > base::seconds() + kTokenReuseMarginSeconds) {
    auto token = json::text_member(*session, "access_token");
    if (!token) co_return fail(std::string(kSessionTokenMissing));
    co_return std::string(*token);
  }

  KS_CO_TRY_ASSIGN(std::string id, client_id(state));
  auto refresh_token = json::text_member(*session, "refresh_token");
  if (!refresh_token) co_return fail(std::string(kRefreshCredentialMissing));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));
  auto request = token_request(accounts::form({{"client_id", id},
                                               {"grant_type", "refresh_token"},
                                               {"refresh_token", std::string(*refresh_token)},
                                               {"scope", std::string(kScope)}}));
  auto reply = co_await accounts::exchange(client, std::move(request), kMaxReplyBytes);
  if (!reply) co_return fail(std::string(kRefreshUnanswered));
  KS_CO_TRY_ASSIGN(json::value answer, json_response(*reply, kRefreshStep));
  // A refresh passes false, so it does not ask to make the Microsoft account the active one.
  co_return co_await complete(state, std::move(answer), false);
}

}  // namespace accounts::account
