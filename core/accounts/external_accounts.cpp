#include "core/accounts/external_accounts.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/accounts/authentication_agent.h"
#include "core/accounts/player_accounts.h"
#include "core/base/ascii.h"
#include "core/base/async_mutex.h"
#include "core/base/base64.h"
#include "core/base/file_read.h"
#include "core/base/guarded.h"
#include "core/base/sentences.h"
#include "core/base/utf8.h"
#include "core/base/uuid.h"
#include "core/base/wall_clock.h"
#include "core/net/connectivity.h"
#include "core/net/downloads.h"
#include "core/net/http_transport.h"
#include "core/state/app_state.h"
#include "core/state/secrets.h"

namespace fs = std::filesystem;

namespace accounts {
namespace {

constexpr std::size_t kMaxCachedMetadataBytes = 1'048'576;

struct Pending {
  std::string api_location;
  std::string server_name;
  std::string login_name;
  std::string access_token;
  std::string client_token;
  std::vector<json::value> profiles;  // {id, name}
  std::optional<std::string> selected_profile_id;
  std::optional<std::string> account_id;
  std::uint64_t created = 0;
};

base::Guarded<std::map<std::string, Pending>>& pending() {
  static base::Guarded<std::map<std::string, Pending>> logins;
  return logins;
}

bool dead(const Pending& login, std::uint64_t now) {
  const std::uint64_t age = now > login.created ? now - login.created : 0;
  return age >= kPendingLifetimeSeconds;
}

// Wipes a secret's bytes before its storage is given back.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

struct Wiped {
  std::string& secret;
  ~Wiped() { wipe(secret); }
};

std::optional<std::string> host_of(const std::string& address) {
  struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
  std::string out = base::lower(host);
  curl_free(host);
  return out;
}

bool bounded_text(const json::value& value, std::string_view key) {
  auto text = json::text_member(value, key);
  return text && !text->empty() && text->size() <= kMaxTokenBytes;
}

json::value member_or_null(const json::value& object, std::string_view key) {
  const json::value* found = json::member(object, key);
  return found ? *found : json::value(nullptr);
}

// The first `count` characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0, seen = 0;
  while (end < text.size() && seen < count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++seen;
  }
  return std::string(text.substr(0, end));
}

std::string hex_client_token() {
  std::string token = base::new_uuid_v4();
  std::erase(token, '-');
  return token;
}

Result<std::optional<state::PlayerAccount>> account_with_id(state::AppState& state,
                                                            std::string_view id) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(kListUnreadable));
  for (const auto& account : (*db)->accounts)
    if (account.id == id) return std::optional<state::PlayerAccount>(account);
  return std::optional<state::PlayerAccount>();
}

// Checks before any request: room for a new account, or an account signed
// in again at the same server under the same name.
Result<void> check_target(state::AppState& state, const std::string& server,
                          std::string_view login_name,
                          const std::optional<std::string>& target_id) {
  auto db = state.database.lock();
  if (!db) return fail(std::string(kListUnreadable));
  if (!target_id) {
    if ((*db)->accounts.size() >= kMaxAccounts) return fail(std::string(kAccountsFull));
    return {};
  }
  auto found = std::ranges::find_if((*db)->accounts, [&](const auto& account) {
    return account.id == *target_id && account.kind == "yggdrasil";
  });
  if (found == (*db)->accounts.end()) return fail(std::string(kOriginalAccountGone));
  KS_TRY_ASSIGN(std::string location, server_url(server));
  if (location != found->server_url || login_name != found->login_name)
    return fail(std::string(kReloginChangesAccount));
  return {};
}

// The profiles an authenticate reply offers, each as {id, name}.
Result<std::vector<json::value>> offered_profiles(state::AppState& state, const json::value& reply,
                                                  const std::optional<std::string>& selected,
                                                  const std::optional<std::string>& target_id) {
  std::vector<json::value> profiles;
  if (const json::array* available = json::array_member(reply, "availableProfiles"))
    profiles.assign(available->begin(), available->end());
  if (selected) {
    std::erase_if(profiles, [&](const json::value& p) {
      auto id = profile_id(p);
      return !id || *id != *selected;
    });
    if (profiles.empty()) profiles.push_back(member_or_null(reply, "selectedProfile"));
  }
  if (target_id)
    if (auto account = account_with_id(state, *target_id); account && *account)
      std::erase_if(profiles, [&](const json::value& p) {
        auto id = profile_id(p);
        return !id || *id != (*account)->uuid;
      });
  if (profiles.empty()) return fail(std::string(kNoProfiles));
  if (profiles.size() > kMaxProfiles) profiles.resize(kMaxProfiles);

  std::vector<json::value> out;
  for (const auto& profile : profiles) {
    KS_TRY_ASSIGN(std::string id, profile_id(profile));
    auto name = json::text_member(profile, "name");
    if (!name || !state::is_plain_player_name(*name)) return fail(std::string(kProfileNameInvalid));
    json::object entry;
    entry["id"] = id;
    entry["name"] = *name;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<void> keep_pending(std::string login_id, Pending login) {
  auto logins = pending().lock();
  if (!logins) return fail(std::string(kPendingLockBroken));
  const std::uint64_t now = base::seconds();
  std::erase_if(**logins, [&](const auto& entry) { return dead(entry.second, now); });
  if ((*logins)->size() >= kPendingClearAt) (*logins)->clear();
  login.created = now;
  (**logins)[std::move(login_id)] = std::move(login);
  return {};
}

Result<Pending> take_pending(const std::string& login_id) {
  auto logins = pending().lock();
  if (!logins) return fail(std::string(kPendingLockBroken));
  auto found = (*logins)->find(login_id);
  if (found == (*logins)->end()) return fail(std::string(kLoginExpired));
  Pending login = std::move(found->second);
  (*logins)->erase(found);
  if (dead(login, base::seconds())) return fail(std::string(kLoginExpired));
  return login;
}

Result<json::value> cached_metadata(const fs::path& path) {
  auto read = base::read_file_up_to(path, kMaxCachedMetadataBytes);
  if (!read) return fail(std::string(kMetadataNotCached));
  if (!*read) return fail(std::string(kMetadataCacheInvalid));
  auto value = net::parse_document(**read);
  if (!value) return fail(std::string(kMetadataCacheInvalid));
  return std::move(*value);
}

}  // namespace

boost::asio::awaitable<Result<json::value>> external_account_login(
    state::AppState& state, std::string server, std::string username, std::string password,
    std::optional<std::string> target_id) {
  Wiped wiped{password};
  {
    KS_CO_TRY_ASSIGN(net::Client probe, net::state_client(state.http_client()));
    if (!co_await net::is_online(probe)) co_return fail(std::string(net::kOffline));
  }
  auto held = co_await state.operation_lock().lock();
  const std::string login_name(state::trim_white_space(username));
  if (login_name.empty() || username.size() > kMaxLoginNameBytes || password.empty() ||
      password.size() > kMaxPasswordBytes)
    co_return fail(std::string(kCredentialsMissing));
  KS_CO_TRY(check_target(state, server, login_name, target_id));

  KS_CO_TRY_ASSIGN(auto found, co_await discover(state.data_dir(), server));
  auto [api_location, metadata] = std::move(found);
  // A server may point its API elsewhere; the password goes only to the
  // host the player named.
  KS_CO_TRY_ASSIGN(std::string typed, server_url(server));
  if (host_of(api_location) != host_of(typed))
    co_return fail(base::fill(kServerElsewhere, {api_location}));

  std::string client_token = hex_client_token();
  KS_CO_TRY_ASSIGN(net::Client client, auth_client(false));
  json::value body = {{"agent", {{"name", "Minecraft"}, {"version", 1}}},
                      {"username", login_name},
                      {"password", password},
                      {"clientToken", client_token},
                      {"requestUser", true}};
  auto answer = co_await request(client, api_location, "authenticate", std::move(body));
  if (!answer) co_return fail(std::move(answer).error());
  json::value& reply = *answer;

  if (!bounded_text(reply, "accessToken")) co_return fail(std::string(kNoLoginToken));
  if (bounded_text(reply, "clientToken"))
    client_token = std::string(*json::text_member(reply, "clientToken"));
  std::optional<std::string> selected;
  if (const json::value* profile = json::member(reply, "selectedProfile");
      profile && !profile->is_null()) {
    KS_CO_TRY_ASSIGN(selected, profile_id(*profile));
  }
  KS_CO_TRY_ASSIGN(std::vector<json::value> profiles,
                   offered_profiles(state, reply, selected, target_id));

  std::string server_name(kDefaultServerName);
  if (const json::value* meta = json::member(metadata, "meta"))
    if (auto named = json::text_member(*meta, "serverName")) server_name = std::string(*named);
  server_name = first_characters(server_name, kMaxServerNameChars);

  const std::string login_id = base::new_uuid_v4();
  json::array offered(profiles.begin(), profiles.end());
  Pending login{api_location, server_name,
                login_name,   std::string(*json::text_member(reply, "accessToken")),
                client_token, std::move(profiles),
                selected,     target_id};
  KS_CO_TRY(keep_pending(login_id, std::move(login)));
  co_return json::value{{"login_id", login_id},
                        {"profiles", std::move(offered)},
                        {"server_name", server_name},
                        {"server_url", api_location}};
}

boost::asio::awaitable<Result<AccountList>> save_external_account(state::AppState& state,
                                                                  std::string login_id,
                                                                  std::string profile) {
  auto held = co_await state.operation_lock().lock();
  KS_CO_TRY_ASSIGN(Pending login, take_pending(login_id));
  auto chosen = std::ranges::find_if(login.profiles, [&](const json::value& p) {
    return json::text_member(p, "id") == std::optional<std::string_view>(profile);
  });
  if (chosen == login.profiles.end()) co_return fail(std::string(kProfileNotOffered));

  json::value reply;
  if (login.selected_profile_id != profile) {
    KS_CO_TRY_ASSIGN(net::Client client, auth_client(false));
    json::value body = {{"accessToken", login.access_token},
                        {"clientToken", login.client_token},
                        {"selectedProfile", *chosen},
                        {"requestUser", true}};
    KS_CO_TRY_ASSIGN(reply, co_await request(client, login.api_location, "refresh", body));
  } else {
    reply = {{"accessToken", login.access_token},
             {"clientToken", login.client_token},
             {"selectedProfile", *chosen}};
  }
  const json::value selected = member_or_null(reply, "selectedProfile");
  KS_CO_TRY_ASSIGN(std::string selected_id, profile_id(selected));
  if (selected_id != profile) co_return fail(std::string(kOtherProfileReturned));
  auto name = json::text_member(selected, "name");
  if (!name || !state::is_plain_player_name(*name)) co_return fail(std::string(kNameInvalid));

  std::string account_id;
  {
    auto db = state.database.lock();
    if (!db) co_return fail(std::string(kListUnreadable));
    auto existing = std::ranges::find_if((*db)->accounts, [&](const auto& account) {
      return account.kind == "yggdrasil" && account.server_url == login.api_location &&
             account.login_name == login.login_name && account.uuid == profile;
    });
    const bool present = existing != (*db)->accounts.end();
    if (login.account_id && (!present || existing->id != *login.account_id))
      co_return fail(std::string(kOriginalAccountChanged));
    if (present) {
      account_id = existing->id;
    } else {
      if ((*db)->accounts.size() >= kMaxAccounts) co_return fail(std::string(kAccountsFull));
      account_id = base::new_uuid_v4();
    }
  }

  if (!bounded_text(reply, "accessToken")) co_return fail(std::string(kTokenMissing));
  json::value client_token = json::text_member(reply, "clientToken")
                                 ? member_or_null(reply, "clientToken")
                                 : json::value(login.client_token);
  const json::value credential = {{"accessToken", member_or_null(reply, "accessToken")},
                                  {"clientToken", std::move(client_token)}};
  AccountWrite write{
      .record = {account_id, "yggdrasil", std::string(*name), profile, login.api_location,
                 login.server_name, login.login_name},
      .replaces = [account_id](const state::PlayerAccount& a) { return a.id == account_id; },
      .make_active = true,
      .secret_name = std::string(kExternalSecretPrefix) + account_id,
      .secret_value = json::compact_ordered(credential),
      .undo_secret_on_write_failure = true,
      .write_failure = kSaveFailed,
  };
  KS_CO_TRY(co_await commit_account(state, std::move(write)));
  co_return view(state, std::nullopt);
}

Result<void> cancel_external_login(std::string login_id) {
  if (auto logins = pending().lock()) (*logins)->erase(login_id);
  return {};
}

boost::asio::awaitable<Result<std::string>> external_token(state::AppState& state,
                                                           const state::PlayerAccount& account) {
  const std::string secret = std::string(kExternalSecretPrefix) + account.id;
  auto stored_text = state::get_secret(secret);
  if (!stored_text) co_return fail(std::string(kCredentialUnavailable));
  auto stored = net::parse_document(*stored_text);
  if (!stored) co_return fail(std::string(kCredentialCorrupt));
  KS_CO_TRY_ASSIGN(net::Client client, auth_client(false));

  if (co_await request(client, account.server_url, "validate", *stored)) {
    auto token = json::text_member(*stored, "accessToken");
    if (!token) co_return fail(std::string(kCredentialIncomplete));
    co_return std::string(*token);
  }

  json::value body = {{"accessToken", member_or_null(*stored, "accessToken")},
                      {"clientToken", member_or_null(*stored, "clientToken")},
                      {"requestUser", true}};
  KS_CO_TRY_ASSIGN(json::value answer,
                   co_await request(client, account.server_url, "refresh", body));
  const json::value profile = member_or_null(answer, "selectedProfile");
  KS_CO_TRY_ASSIGN(std::string id, profile_id(profile));
  if (id != account.uuid) co_return fail(std::string(kProfileChanged));
  if (!bounded_text(answer, "accessToken")) co_return fail(std::string(kTokenMissing));
  const std::string token(*json::text_member(answer, "accessToken"));

  const json::value* answered_client_token = json::member(answer, "clientToken");
  json::value client_token =
      answered_client_token ? *answered_client_token : member_or_null(*stored, "clientToken");
  json::value credential = {{"accessToken", token}, {"clientToken", std::move(client_token)}};
  KS_CO_TRY(state::set_secret(secret, json::compact_ordered(credential)));

  auto name = json::text_member(profile, "name");
  if (!name || !state::is_plain_player_name(*name)) co_return fail(std::string(kNameInvalid));
  KS_CO_TRY(co_await set_account_name(state, account.id, std::string(*name)));
  co_return token;
}

boost::asio::awaitable<Result<std::vector<std::string>>> external_args(
    state::AppState& state, const state::PlayerAccount& account, bool online) {
  KS_CO_TRY_ASSIGN(fs::path agent, co_await accounts::injector(state, online));
  json::value metadata;
  if (online) {
    KS_CO_TRY_ASSIGN(auto found, co_await discover(state.data_dir(), account.server_url));
    if (found.first != account.server_url) co_return fail(std::string(kServerMoved));
    metadata = std::move(found.second);
  } else {
    KS_CO_TRY_ASSIGN(metadata,
                     cached_metadata(metadata_path(state.data_dir(), account.server_url)));
  }
  co_return std::vector<std::string>{
      "-javaagent:" + base::utf8::lossy(agent.native()) + "=" + account.server_url,
      "-Dauthlibinjector.yggdrasil.prefetched=" + base::encode(json::compact(metadata)),
      "-Dauthlibinjector.side=client"};
}

}  // namespace accounts
