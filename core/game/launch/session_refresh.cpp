/*
 * Turns a player account into the name, uuid, token and JVM arguments a game starts with.
 * settle_account branches on the account kind and on whether the launch is online: Microsoft
 * accounts go through microsoft_token, external ones through external_token, and both then read
 * the database record again for the current name. External accounts also get agent arguments from
 * external_arguments, online or not. A failing step ends the settlement and its error is returned
 * in place of an identity.
 */
#include "core/game/launch/session_refresh.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>

#include "core/accounts/account_http.h"
#include "core/accounts/authentication_agent.h"
#include "core/accounts/microsoft_account.h"
#include "core/accounts/player_accounts.h"
#include "core/state/app_state.h"
#include "core/state/downloads.h"
#include "core/state/file_read.h"
#include "core/state/http_transport.h"
#include "core/state/json.h"
#include "core/state/offline_uuid.h"
#include "core/state/secrets.h"
#include "core/state/utf8.h"
#include "core/state/wall_clock.h"

namespace fs = std::filesystem;

namespace minecraft {
namespace {

constexpr std::size_t kMaxMetadataBytes = 1'048'576;

// Returns a copy, so the value outlives `object` and callers can build new documents from it
// without testing for a missing key.
json::value member_or_null(const json::value& object, std::string_view key) {
  const json::value* found = json::member(object, key);
  return found ? *found : json::value();
}

std::string base64(std::string_view bytes) {
  // Four characters are needed for each started group of three bytes: 4 bytes give 4 * ((4 + 2) /
  // 3) = 8. EVP_EncodeBlock also writes a NUL behind them, which lands on the string's own
  // terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The account's record as the database now holds it; the name and uuid may
// have changed with a refresh.
Result<std::optional<model::PlayerAccount>> current_record(AppState& state, std::string_view id) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(kAccountReadFailed));
  // The match is copied while the lock is held, because a reference into the list could dangle
  // once it is released.
  for (const auto& account : (*db)->accounts)
    if (account.id == id) return std::optional<model::PlayerAccount>(account);
  // No match is a success holding an empty optional, so callers can tell a removed account from a
  // failed read.
  return std::optional<model::PlayerAccount>();
}

// Hands back the stored token while it has more than the margin left, otherwise trades the refresh
// token for a new session. With a margin of 120, a token expiring at 1000 is reused at 879 (1000 >
// 999) but refreshed at 880. A session without a usable expires_at is refreshed too.
boost::asio::awaitable<Result<std::string>> microsoft_token(AppState& state) {
  KS_CO_TRY_ASSIGN(std::string stored, model::get_secret(account::kSessionSecret));
  auto session = network::parse_document(stored);
  if (!session) co_return fail(std::string(kSessionCorrupt));

  if (auto expires_at = json::uint_member(*session, "expires_at");
      expires_at && *expires_at > wall_clock::seconds() + kTokenReuseMarginSeconds) {
    auto token = json::text_member(*session, "access_token");
    if (!token) co_return fail(std::string(kSessionTokenMissing));
    co_return std::string(*token);
  }

  // Copied out in a block of its own so that the database lock is released before the co_await
  // below; a lock held across a suspension would block other users of the database for the whole
  // request.
  std::string client_id;
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(kDatabaseLockBroken));
    client_id = (*db)->settings.microsoft_client_id;
  }
  auto refresh_token = json::text_member(*session, "refresh_token");
  if (!refresh_token) co_return fail(std::string(kRefreshCredentialMissing));
  KS_CO_TRY_ASSIGN(http_transport::Client client,
                   http_transport::state_client(state.http_client()));
  auto request =
      account::token_request(account_http::form({{"client_id", client_id},
                                                 {"grant_type", "refresh_token"},
                                                 {"refresh_token", std::string(*refresh_token)},
                                                 {"scope", std::string(account::kScope)}}));
  auto reply = co_await account_http::exchange(client, std::move(request), 1'048'576);
  if (!reply) co_return fail(std::string(kRefreshUnanswered));
  KS_CO_TRY_ASSIGN(json::value answer, account::json_response(*reply, kRefreshStep));
  co_return co_await account::complete(state, std::move(answer), false);
}

// Asks the server to validate the stored token first and refreshes only if that fails. The
// refreshed answer is checked for profile and token before it is stored, and the player name is
// updated last.
boost::asio::awaitable<Result<std::string>> external_token(AppState& state,
                                                           const model::PlayerAccount& account) {
  const std::string secret = "external-account-" + account.id;
  auto stored_text = model::get_secret(secret);
  if (!stored_text) co_return fail(std::string(kExternalCredentialUnavailable));
  auto stored = network::parse_document(*stored_text);
  if (!stored) co_return fail(std::string(kExternalCredentialCorrupt));
  KS_CO_TRY_ASSIGN(http_transport::Client client, player_accounts::auth_client(false));

  // A failed validation is not an error here, whatever its cause: control falls through to the
  // refresh, whose failure is the one reported.
  if (co_await player_accounts::request(client, account.server_url, "validate", *stored)) {
    auto token = json::text_member(*stored, "accessToken");
    if (!token) co_return fail(std::string(kExternalCredentialIncomplete));
    co_return std::string(*token);
  }

  json::value body = {{"accessToken", member_or_null(*stored, "accessToken")},
                      {"clientToken", member_or_null(*stored, "clientToken")},
                      {"requestUser", true}};
  KS_CO_TRY_ASSIGN(json::value answer,
                   co_await player_accounts::request(client, account.server_url, "refresh", body));
  const json::value profile = member_or_null(answer, "selectedProfile");
  KS_CO_TRY_ASSIGN(std::string profile_id, player_accounts::profile_id(profile));
  // Compared before anything is saved, so an answer for another profile leaves the stored
  // credential and the account name as they were.
  if (profile_id != account.uuid) co_return fail(std::string(kExternalProfileChanged));
  auto token_text = json::text_member(answer, "accessToken");
  if (!token_text || token_text->empty() || token_text->size() > kMaxExternalTokenBytes)
    co_return fail(std::string(kExternalTokenMissing));
  const std::string token(*token_text);

  // The answer may omit clientToken; the stored one is then carried over, so that the next refresh
  // can still send it.
  const json::value* answered_client_token = json::member(answer, "clientToken");
  json::value client_token =
      answered_client_token ? *answered_client_token : member_or_null(*stored, "clientToken");
  json::value credential = {{"accessToken", token}, {"clientToken", std::move(client_token)}};
  // Stored before the name is checked: an invalid name ends this launch, but the new token is kept
  // for the next attempt.
  KS_CO_TRY(model::set_secret(secret, json::compact_ordered(credential)));

  auto name = json::text_member(profile, "name");
  if (!name || !model::is_plain_player_name(*name))
    co_return fail(std::string(kExternalNameInvalid));
  KS_CO_TRY(co_await player_accounts::set_account_name(state, account.id, std::string(*name)));
  co_return token;
}

// A failed read is reported as not cached; a read without content, or content that does not parse,
// as invalid. The two texts ask the player for different remedies.
Result<json::value> cached_metadata(const fs::path& path) {
  auto read = model::read_file_up_to(path, kMaxMetadataBytes);
  if (!read) return fail(std::string(kExternalMetadataNotCached));
  if (!*read) return fail(std::string(kExternalMetadataInvalid));
  auto value = network::parse_document(**read);
  if (!value) return fail(std::string(kExternalMetadataInvalid));
  return std::move(*value);
}

// Online the metadata comes from the server, offline from the cache file for the same server_url.
// Either way it is passed in the prefetched property, base64-encoded so that the JSON stays a
// single argument free of quotes and spaces.
boost::asio::awaitable<Result<std::vector<std::string>>> external_arguments(
    AppState& state, const model::PlayerAccount& account, bool online) {
  KS_CO_TRY_ASSIGN(fs::path agent, co_await skins::injector(state, online));
  json::value metadata;
  if (online) {
    KS_CO_TRY_ASSIGN(auto found,
                     co_await player_accounts::discover(state.data_dir(), account.server_url));
    // The saved address goes into the agent argument below, so a server now found under another
    // address stops the launch instead of mixing the old address with the new metadata.
    if (found.first != account.server_url) co_return fail(std::string(kExternalServerMoved));
    metadata = std::move(found.second);
  } else {
    KS_CO_TRY_ASSIGN(metadata, cached_metadata(player_accounts::metadata_path(state.data_dir(),
                                                                              account.server_url)));
  }
  co_return std::vector<std::string>{
      "-javaagent:" + utf8::lossy(agent.native()) + "=" + account.server_url,
      "-Dauthlibinjector.yggdrasil.prefetched=" + base64(json::compact(metadata)),
      "-Dauthlibinjector.side=client"};
}

}  // namespace

boost::asio::awaitable<Result<LaunchIdentity>> settle_account(AppState& state,
                                                              model::PlayerAccount account,
                                                              bool online) {
  // The struct's defaults, token "0" and user type "legacy", stay in force for offline accounts
  // and for the other kinds when the launch is not online.
  LaunchIdentity identity;
  identity.player_name = account.name;
  identity.uuid = account.uuid;

  if (account.kind == "microsoft" && online) {
    KS_CO_TRY_ASSIGN(identity.access_token, co_await microsoft_token(state));
    KS_CO_TRY_ASSIGN(auto record, current_record(state, account.id));
    // A Microsoft account that has vanished fails the launch, whereas the external branch below
    // keeps the name it was given.
    if (!record) co_return fail(std::string(kAccountRemoved));
    identity.player_name = record->name;
    identity.uuid = record->uuid;
    identity.user_type = "msa";
  } else if (account.kind == "yggdrasil" && online) {
    KS_CO_TRY_ASSIGN(identity.access_token, co_await external_token(state, account));
    KS_CO_TRY_ASSIGN(auto record, current_record(state, account.id));
    if (record) identity.player_name = record->name;
    identity.user_type = "mojang";
  } else if (account.kind == "offline") {
    // The uuid is derived from the name and replaces the stored one, so renaming an offline
    // account changes its uuid.
    identity.uuid = offline_uuid(identity.player_name);
  }
  // Kept apart from the chain above because the agent is needed offline as well. Online it runs
  // after the token step, so a rejected credential fails before the agent is fetched.
  if (account.kind == "yggdrasil") {
    KS_CO_TRY_ASSIGN(identity.account_arguments,
                     co_await external_arguments(state, account, online));
  }
  co_return identity;
}

}  // namespace minecraft
