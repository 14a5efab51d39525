#include "core/accounts/microsoft_account.h"

#include <chrono>

#include "core/accounts/player_accounts.h"
#include "core/state/app_state.h"
#include "core/state/downloads.h"
#include "core/state/http_transport.h"
#include "core/state/secrets.h"
#include "core/state/sentences.h"
#include "core/state/service_addresses.h"
#include "core/state/wall_clock.h"

using nlohmann::json;

namespace account {
namespace {

constexpr std::size_t kMaxReplyBytes = 1'048'576;
constexpr std::size_t kMaxAccounts = 50;

const std::string* string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// One labelled step: its reply decoded, or the step's sentence.
boost::asio::awaitable<Result<json>> step(http_transport::Client client, http::Request request,
                                          std::string_view unreachable, std::string_view label) {
  auto reply =
      co_await account_http::exchange(std::move(client), std::move(request), kMaxReplyBytes);
  if (!reply) co_return fail(std::string(unreachable));
  co_return json_response(*reply, label);
}

http::Request json_post(std::string url, const json& body) {
  return account_http::post(std::move(url), "application/json", body.dump());
}

}  // namespace

Result<json> json_response(const account_http::Reply& reply, std::string_view step_label) {
  if (reply.status < 200 || reply.status > 299)
    return fail(minecraft::fill(kStepFailed, {step_label, std::to_string(reply.status)}));
  auto value = reply.body_state == account_http::Body::complete
                   ? network::parse_document(reply.body)
                   : std::nullopt;
  if (!value) return fail(minecraft::fill(kStepReplyInvalid, {step_label}));
  return std::move(*value);
}

http::Request token_request(std::string form) {
  return account_http::post(std::string(services::kMicrosoftOauthBase) + "/token",
                            "application/x-www-form-urlencoded", std::move(form));
}

boost::asio::awaitable<Result<std::string>> complete(AppState& state, json token_reply,
                                                     bool make_active) {
  const std::string* microsoft_token = string_member(token_reply, "access_token");
  if (!microsoft_token) co_return fail(std::string(kNoMicrosoftToken));
  KS_CO_TRY_ASSIGN(http_transport::Client client,
                   http_transport::state_client(state.http_client()));

  const std::string xbox_host(services::kXboxUserAuthHost);
  json xbox_body = {
      {"Properties",
       {{"AuthMethod", "RPS"}, {"SiteName", xbox_host}, {"RpsTicket", "d=" + *microsoft_token}}},
      {"RelyingParty", services::kXboxRelyingParty},
      {"TokenType", "JWT"}};
  KS_CO_TRY_ASSIGN(
      json xbox,
      co_await step(client, json_post("https://" + xbox_host + "/user/authenticate", xbox_body),
                    kXboxUnreachable, "Xbox 登录"));
  const std::string* user_token = string_member(xbox, "Token");
  if (!user_token) co_return fail(std::string(kXboxTokenMissing));

  json xsts_body = {{"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", {*user_token}}}},
                    {"RelyingParty", services::kGameServicesRelyingParty},
                    {"TokenType", "JWT"}};
  KS_CO_TRY_ASSIGN(
      json xsts,
      co_await step(
          client,
          json_post("https://" + std::string(services::kXstsHost) + "/xsts/authorize", xsts_body),
          kXstsUnreachable, "Xbox 账户授权"));
  const std::string* user_hash = nullptr;
  if (auto claims = xsts.find("DisplayClaims"); claims != xsts.end() && claims->is_object())
    if (auto xui = claims->find("xui"); xui != claims->end() && xui->is_array() && !xui->empty())
      user_hash = string_member(xui->front(), "uhs");
  if (!user_hash) co_return fail(std::string(kXboxClaimsMissing));
  const std::string* xsts_token = string_member(xsts, "Token");
  if (!xsts_token) co_return fail(std::string(kXstsTokenMissing));

  const std::string game_host = "https://" + std::string(services::kGameServicesHost);
  json login_body = {{"identityToken", "XBL3.0 x=" + *user_hash + ";" + *xsts_token}};
  KS_CO_TRY_ASSIGN(
      json login,
      co_await step(client, json_post(game_host + "/authentication/login_with_xbox", login_body),
                    kGameLoginUnreachable, "Minecraft 登录"));
  const std::string* game_token_text = string_member(login, "access_token");
  if (!game_token_text) co_return fail(std::string(kGameTokenMissing));
  const std::string game_token = *game_token_text;
  std::uint64_t expires_in = 3600;
  if (auto found = login.find("expires_in"); found != login.end() && found->is_number_unsigned())
    expires_in = found->get<std::uint64_t>();

  http::Request profile_request;
  profile_request.url = game_host + "/minecraft/profile";
  profile_request.headers.push_back("Authorization: Bearer " + game_token);
  KS_CO_TRY_ASSIGN(json profile, co_await step(client, std::move(profile_request),
                                               kProfileUnreachable, "Java 版所有权检查"));
  const std::string* name = string_member(profile, "name");
  if (!name) co_return fail(std::string(kPlayerNameMissing));
  const std::string* uuid = string_member(profile, "id");
  if (!uuid) co_return fail(std::string(kPlayerUuidMissing));
  const std::uint64_t expires_at = wall_clock::seconds() + expires_in;

  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(kAccountsLockBroken));
    const auto& accounts = (*db)->accounts;
    if (accounts.size() >= kMaxAccounts &&
        std::ranges::none_of(accounts, [](const auto& a) { return a.kind == "microsoft"; }))
      co_return fail(std::string(kAccountsFull));
  }

  std::optional<json> present;
  if (auto stored = model::get_secret(kSessionSecret))
    if (auto parsed = network::parse_document(*stored)) present = std::move(*parsed);
  const std::string* refresh_token = string_member(token_reply, "refresh_token");
  if (!refresh_token && present) refresh_token = string_member(*present, "refresh_token");
  if (!refresh_token) co_return fail(std::string(kRefreshTokenMissing));

  nlohmann::ordered_json session = {
      {"access_token", game_token}, {"expires_at", expires_at}, {"refresh_token", *refresh_token}};
  KS_CO_TRY(model::set_secret(kSessionSecret, session.dump()));

  model::PlayerAccount record{
      std::string(kAccountId), "microsoft", *name, *uuid, "", "Microsoft", ""};
  KS_CO_TRY(co_await state.update_db([&](model::Database& db) {
    auto existing =
        std::ranges::find_if(db.accounts, [](const auto& a) { return a.kind == "microsoft"; });
    if (existing != db.accounts.end())
      *existing = record;
    else
      db.accounts.push_back(record);
    if (make_active) db.active_account_id = std::string(kAccountId);
    player_accounts::sync_active(db);
  }));
  co_return game_token;
}

}  // namespace account
