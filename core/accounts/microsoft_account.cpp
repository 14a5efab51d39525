/*
 * Trades a decoded Microsoft token reply for a stored account through four HTTP requests run one
 * after another, since a later request needs a token from the answer before it. They share one
 * helper that turns a dead connection, a bad status or an undecodable body into the failing step's
 * own sentence, and the first failure ends the chain. The account and its session are handed to a
 * single commit at the very end, so an earlier failure leaves list and keychain as they were.
 * Device-code polling and token refresh both enter through complete().
 */
#include "core/accounts/microsoft_account.h"

#include <chrono>

#include "core/accounts/account_list.h"
#include "core/accounts/player_accounts.h"
#include "core/base/json.h"
#include "core/base/sentences.h"
#include "core/base/wall_clock.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"

namespace accounts::account {
namespace {

// 1024 * 1024 bytes, applied to each reply on its own rather than to the chain as a whole.
constexpr std::size_t kMaxReplyBytes = 1'048'576;

// One labelled step: its reply decoded, or the step's sentence.
boost::asio::awaitable<Result<json::value>> step(net::Client client, net::Request request,
                                                 std::string_view unreachable,
                                                 std::string_view label) {
  // Client and request are taken by value so that they live in the coroutine frame while the
  // exchange is suspended. The two views are not copied, so callers pass constants and literals.
  auto reply = co_await accounts::exchange(std::move(client), std::move(request), kMaxReplyBytes);
  if (!reply) co_return fail(std::string(unreachable));
  co_return json_response(*reply, label);
}

net::Request json_post(std::string url, const json::value& body) {
  return accounts::post(std::move(url), "application/json", json::compact(body));
}

}  // namespace

// The status is judged before the body, so an error reply is reported by its number and its body
// is not parsed: a 404 gives the step's label followed by "失败（HTTP 404）".
Result<json::value> json_response(const accounts::Reply& reply, std::string_view step_label) {
  if (reply.status < 200 || reply.status > 299)
    return fail(base::fill(kStepFailed, {step_label, std::to_string(reply.status)}));
  // A body that did not arrive whole is not parsed and counts as malformed.
  auto value =
      reply.body_state == accounts::Body::complete ? net::parse_document(reply.body) : std::nullopt;
  if (!value) return fail(base::fill(kStepReplyInvalid, {step_label}));
  return std::move(*value);
}

net::Request token_request(std::string form) {
  return accounts::post(std::string(net::kMicrosoftOauthBase) + "/token",
                        "application/x-www-form-urlencoded", std::move(form));
}

boost::asio::awaitable<Result<std::string>> complete(state::AppState& state,
                                                     json::value token_reply, bool make_active) {
  // text_member gives a view into the JSON it reads, so the replies must stay alive as locals
  // until their members have been used.
  auto microsoft_token = json::text_member(token_reply, "access_token");
  if (!microsoft_token) co_return fail(std::string(kNoMicrosoftToken));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));

  const std::string xbox_host(net::kXboxUserAuthHost);
  const json::value xbox_body = {{"Properties",
                                  {{"AuthMethod", "RPS"},
                                   {"SiteName", xbox_host},
                                   {"RpsTicket", "d=" + std::string(*microsoft_token)}}},
                                 {"RelyingParty", net::kXboxRelyingParty},
                                 {"TokenType", "JWT"}};
  KS_CO_TRY_ASSIGN(
      json::value xbox,
      co_await step(client, json_post("https://" + xbox_host + "/user/authenticate", xbox_body),
                    kXboxUnreachable, "Xbox 登录"));
  auto user_token = json::text_member(xbox, "Token");
  if (!user_token) co_return fail(std::string(kXboxTokenMissing));

  const json::value xsts_body = {
      {"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", json::array{*user_token}}}},
      {"RelyingParty", net::kGameServicesRelyingParty},
      {"TokenType", "JWT"}};
  KS_CO_TRY_ASSIGN(
      json::value xsts,
      co_await step(
          client,
          json_post("https://" + std::string(net::kXstsHost) + "/xsts/authorize", xsts_body),
          kXstsUnreachable, "Xbox 账户授权"));
  // Stays empty when DisplayClaims is absent, when xui is missing, empty or not an array, or when
  // its first entry has no uhs text. Later entries are not looked at.
  std::optional<std::string_view> user_hash;
  if (const json::value* claims = json::member(xsts, "DisplayClaims"))
    if (const json::array* xui = json::array_member(*claims, "xui"); xui && !xui->empty())
      user_hash = json::text_member(xui->front(), "uhs");
  if (!user_hash) co_return fail(std::string(kXboxClaimsMissing));
  auto xsts_token = json::text_member(xsts, "Token");
  if (!xsts_token) co_return fail(std::string(kXstsTokenMissing));

  const std::string game_host = "https://" + std::string(net::kGameServicesHost);
  // Hash 12 and token abc give "XBL3.0 x=12;abc"; both parts come from the same XSTS reply.
  const json::value login_body = {
      {"identityToken", "XBL3.0 x=" + std::string(*user_hash) + ";" + std::string(*xsts_token)}};
  KS_CO_TRY_ASSIGN(
      json::value login,
      co_await step(client, json_post(game_host + "/authentication/login_with_xbox", login_body),
                    kGameLoginUnreachable, "Minecraft 登录"));
  auto game_token_text = json::text_member(login, "access_token");
  if (!game_token_text) co_return fail(std::string(kGameTokenMissing));
  const std::string game_token(*game_token_text);
  // In seconds; a reply without a usable expires_in counts as one hour.
  const std::uint64_t expires_in = json::uint_member(login, "expires_in").value_or(3600);

  net::Request profile_request;
  profile_request.url = game_host + "/minecraft/profile";
  profile_request.headers.push_back("Authorization: Bearer " + game_token);
  KS_CO_TRY_ASSIGN(json::value profile, co_await step(client, std::move(profile_request),
                                                      kProfileUnreachable, "Java 版所有权检查"));
  auto name = json::text_member(profile, "name");
  if (!name) co_return fail(std::string(kPlayerNameMissing));
  auto uuid = json::text_member(profile, "id");
  if (!uuid) co_return fail(std::string(kPlayerUuidMissing));
  // Kept as a point in time so that a later run can compare it with its own clock: 3600 seconds
  // granted at 1000 become 4600.
  const std::uint64_t expires_at = base::seconds() + expires_in;

  {
    // The block drops the lock before commit_account is awaited, so it is not held across a
    // suspension.
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(accounts::kListUnreadable));
    const auto& accounts = (*db)->accounts;
    // A full list still accepts the sign-in when it has a Microsoft entry, because the commit
    // replaces that entry instead of adding one.
    if (accounts.size() >= accounts::kMaxAccounts &&
        std::ranges::none_of(accounts, [](const auto& a) { return a.kind == "microsoft"; }))
      co_return fail(std::string(accounts::kAccountsFull));
  }

  // Declared outside the branch because refresh_token may be a view into it until the session is
  // built. An absent or unparsable stored session leaves it empty.
  std::optional<json::value> present;
  if (auto stored = state::get_secret(kSessionSecret))
    if (auto parsed = net::parse_document(*stored)) present = std::move(*parsed);
  // A token reply may come without a new refresh token; the stored one then stays in use. With
  // neither, nothing is saved, since the session could not be renewed.
  auto refresh_token = json::text_member(token_reply, "refresh_token");
  if (!refresh_token && present) refresh_token = json::text_member(*present, "refresh_token");
  if (!refresh_token) co_return fail(std::string(kRefreshTokenMissing));

  const json::value session = {
      {"access_token", game_token}, {"expires_at", expires_at}, {"refresh_token", *refresh_token}};
  // Old entries are matched by kind, not by id, so a Microsoft entry under another id gives way
  // too.
  accounts::AccountWrite write{
      .record = {std::string(kAccountId), "microsoft", std::string(*name), std::string(*uuid), "",
                 "Microsoft", ""},
      .replaces = [](const state::PlayerAccount& a) { return a.kind == "microsoft"; },
      .make_active = make_active,
      .secret_name = std::string(kSessionSecret),
      .secret_value = json::compact_ordered(session),
  };
  KS_CO_TRY(co_await accounts::commit_account(state, std::move(write)));
  co_return game_token;
}

}  // namespace accounts::account
