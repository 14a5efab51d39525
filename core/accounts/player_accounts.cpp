/*
 * Reduces an authentication server's address to one canonical HTTPS location, then sends requests
 * to it or reads its metadata. server_url is the gate for this: discover applies it to the address
 * it is given, to the URL that answered and to the location a header points at, and request
 * applies it again before posting. The resulting text is both the base that endpoints are resolved
 * against and the input of the cache file's hash, so its exact spelling matters. Separately,
 * active and sync_active keep the settings' player name and the Microsoft record in step with the
 * chosen account, and a rename runs through the same pair.
 */
#include "core/accounts/player_accounts.h"

#include <curl/curl.h>

#include <memory>

#include "core/accounts/account_http.h"
#include "core/base/digests.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/net/downloads.h"
#include "core/net/http_messages.h"
#include "core/state/app_state.h"

namespace fs = std::filesystem;

namespace accounts {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxAddressBytes = 2048;
// Spelled in lower case for the lookup in discover; the discovery test sends the header in mixed
// case and it is still found.
constexpr std::string_view kApiLocationHeader = "x-authlib-injector-api-location";
constexpr std::string_view kPublicKeyLabel = "-----BEGIN PUBLIC KEY-----";

// Lets unique_ptr own a libcurl URL handle, so every early return below releases it. unique_ptr
// skips the call for a null handle.
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// libcurl allocates the text it hands out, so it is copied and then released with curl_free. A
// part the URL lacks makes curl_url_get return an error code, which becomes nullopt here.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// A part that exists but is empty counts as absent.
bool present(CURLU* url, CURLUPart which) {
  auto text = part(url, which);
  return text && !text->empty();
}

// `relative` resolved against `base` (both URL texts), or nothing.
std::optional<std::string> resolve(std::string_view base, std::string_view relative) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(relative).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return part(url.get(), CURLUPART_URL);
}

// Accepts tab and 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed or not: they are
// either negative or above 0x7e.
bool printable_header(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// Authentication servers are spoken to over HTTPS only, redirects included.
void https_only(net::Request& request, std::string refusal) {
  // The callback owns the refusal text, because the request carries it beyond the end of this
  // function.
  request.check_redirect = [refusal = std::move(refusal)](std::string_view next) -> Result<void> {
    if (!next.starts_with("https://")) return fail(refusal);
    return {};
  };
}

// The body state is checked before parsing, so a reply that was too large or broken off is
// reported as such and not as bad JSON.
Result<json::value> reply_json(const accounts::Reply& reply) {
  if (reply.body_state == accounts::Body::too_large) return fail(std::string(kReplyTooLarge));
  if (reply.body_state == accounts::Body::broken) return fail(std::string(kReplyInterrupted));
  auto value = net::parse_document(reply.body);
  if (!value) return fail(std::string(kReplyNotJson));
  return std::move(*value);
}

}  // namespace

// Returns a copy, which stays valid when the database changes. An unset active id and an id that
// matches no account give the same error.
Result<state::PlayerAccount> active(const state::Database& database) {
  if (database.active_account_id)
    for (const auto& account : database.accounts)
      if (account.id == *database.active_account_id) return account;
  return fail(std::string(kNoActiveAccount));
}

// With no active account the Microsoft record is cleared but the settings' player name keeps its
// last value. With one, the name is mirrored for every kind of account, while the record is filled
// for "microsoft" and cleared for the rest.
void sync_active(state::Database& database) {
  auto account = active(database);
  if (!account) {
    database.account.reset();
    return;
  }
  database.settings.player_name = account->name;
  if (account->kind == "microsoft")
    database.account = state::Account{account->name, account->uuid, 0};
  else
    database.account.reset();
}

Result<std::string> server_url(std::string_view address) {
  std::string text(state::trim_white_space(address));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  Url url(curl_url());
  // A NUL would end the text early for libcurl, which would then parse less than the checks below
  // look at. CURLU_NON_SUPPORT_SCHEME lets unfamiliar schemes parse, so that the scheme check
  // below is what refuses them.
  if (!url || text.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail(std::string(kServerAddressInvalid));
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  // The length is measured with the added scheme included. '?' and '#' are searched for in the
  // text itself, so a bare one with nothing after it is refused too.
  if (text.size() > kMaxAddressBytes || !scheme || *scheme != "https" ||
      !present(url.get(), CURLUPART_HOST) || present(url.get(), CURLUPART_USER) ||
      present(url.get(), CURLUPART_PASSWORD) || text.find('?') != std::string::npos ||
      text.find('#') != std::string::npos)
    return fail(std::string(kServerAddressNotPlain));
  std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
  // Endpoints are resolved relative to this path, so it has to end in a slash to keep its last
  // segment.
  if (!path.ends_with('/')) {
    path.push_back('/');
    curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0);
  }
  auto written = part(url.get(), CURLUPART_URL);
  if (!written) return fail(std::string(kServerAddressInvalid));
  return *written;
}

// With redirects off, a 3xx status is left for the caller to interpret, and request has its own
// answer for it. The limit of 4 serves discover.
Result<net::Client> auth_client(bool follow_redirects) {
  net::ClientConfig config;
  config.user_agent = std::string(net::kUserAgent);
  config.connect_timeout = 10s;
  config.request_timeout = 25s;
  config.max_redirects = follow_redirects ? 4 : 0;
  config.redirects = net::Redirects::kPlain;
  auto built = net::Builder(std::move(config)).build();
  if (!built) return fail(std::string(kClientFailed));
  return built;
}

// Hashing gives a file name of fixed length in which no character of the URL appears. The hash
// covers the exact text, so callers pass a location in the form server_url returns: with and
// without the last slash are two different files.
fs::path metadata_path(const fs::path& data_dir, std::string_view server) {
  return data_dir / "cache/auth-servers" / (base::sha256_hex(server) + ".json");
}

// Peels off the URN prefix first and the braces second, then decides by length: 36 characters must
// be the dashed form, 32 the bare digits, and other lengths are refused.
std::optional<std::string> uuid_digits(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, text.size() - 2);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // A dash must stand at exactly these four positions and nowhere else, which leaves 36 - 4 =
      // 32 digits.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  for (char& c : digits) {
    // Lowering comes before the check, so 'C' becomes 'c' and passes, while 'G' stays as it is and
    // is refused.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digits;
}

Result<std::string> profile_id(const json::value& profile) {
  auto id = json::text_member(profile, "id");
  if (!id) return fail(std::string(kProfileIdMissing));
  auto digits = uuid_digits(*id);
  if (!digits) return fail(std::string(kProfileIdInvalid));
  return *digits;
}

// The arguments are taken by value so that the coroutine holds its own copies while it is
// suspended in the exchange.
boost::asio::awaitable<Result<json::value>> request(net::Client client, std::string api_location,
                                                    std::string endpoint, json::value body) {
  KS_CO_TRY_ASSIGN(std::string api, server_url(api_location));
  auto address = resolve(api, "authserver/" + endpoint);
  if (!address) co_return fail(std::string(kRequestAddressInvalid));

  net::Request post = accounts::post(*address, "application/json", json::compact(body));
  https_only(post, std::string(kRedirected));
  auto outcome = co_await accounts::exchange(client, std::move(post), kMaxReplyBytes);
  // A refusal text carried by the error is preferred over the general message that the server
  // cannot be reached.
  if (!outcome) co_return fail(outcome.error().refusal.value_or(std::string(kServerUnreachable)));
  const long status = outcome->status;
  // A 204 has no body to parse, so it must be answered before the general 2xx case and counts as
  // an empty object.
  if (status == 204) co_return json::object{};
  if (status >= 200 && status <= 299) co_return reply_json(*outcome);
  if (status == 401 || status == 403) co_return fail(std::string(kCredentialsRejected));
  if (status == 429) co_return fail(std::string(kTooManyAttempts));
  if (status >= 300 && status <= 399) co_return fail(std::string(kRedirected));
  co_return fail(net::http(static_cast<std::uint16_t>(status), kRequestLabel));
}

// Up to two GETs: one to the given address and, if its header names another location, one to that.
// The metadata comes from the last reply, and the location returned is the one that reply came
// from.
boost::asio::awaitable<Result<std::pair<std::string, json::value>>> discover(fs::path data_dir,
                                                                             std::string address) {
  KS_CO_TRY_ASSIGN(net::Client client, auth_client(true));
  KS_CO_TRY_ASSIGN(std::string start, server_url(address));

  net::Request first;
  first.url = start;
  https_only(first, std::string(kServerUnreadable));
  auto response = co_await accounts::exchange(client, std::move(first), kMaxReplyBytes);
  if (!response) co_return fail(std::string(kServerUnreadable));
  if (response->status < 200 || response->status > 299)
    co_return fail(net::http(static_cast<std::uint16_t>(response->status), kServerReadLabel));
  // Redirects may have moved the request, so the URL that answered is the base for a relative
  // header value.
  KS_CO_TRY_ASSIGN(std::string response_location, server_url(response->url));

  std::string api_location = response_location;
  // Without the header, the answering URL is itself the API location and its body is already the
  // metadata.
  if (const std::string* pointed = response->header(kApiLocationHeader)) {
    auto target = printable_header(*pointed) ? resolve(response_location, *pointed) : std::nullopt;
    if (!target) co_return fail(std::string(kLocationInvalid));
    KS_CO_TRY_ASSIGN(api_location, server_url(*target));
  }
  // When both locations are equal the first reply is used as it is. Otherwise the second reply
  // replaces it; a location header in that one is not followed.
  if (api_location != response_location) {
    net::Request second;
    second.url = api_location;
    https_only(second, std::string(kMetadataUnreachable));
    response = co_await accounts::exchange(client, std::move(second), kMaxReplyBytes);
    if (!response) co_return fail(std::string(kMetadataUnreachable));
    if (response->status < 200 || response->status > 299)
      co_return fail(std::string(kMetadataUnavailable));
    // The second request can be redirected as well, and the cache entry must carry the location
    // that finally answered.
    KS_CO_TRY_ASSIGN(api_location, server_url(response->url));
  }

  KS_CO_TRY_ASSIGN(json::value metadata, reply_json(*response));
  // Looks for the PEM label in the text and does not parse the key.
  auto key = json::text_member(metadata, "signaturePublickey");
  if (!key || key->find(kPublicKeyLabel) == std::string_view::npos)
    co_return fail(std::string(kNotYggdrasil));
  // Reached after the metadata has passed its check, so a failed discovery leaves an earlier cache
  // entry alone. A failed write fails the discovery.
  KS_CO_TRY(base::atomic_write(metadata_path(data_dir, api_location), json::compact(metadata)));
  co_return std::pair{std::move(api_location), std::move(metadata)};
}

boost::asio::awaitable<Result<void>> set_account_name(state::AppState& state,
                                                      std::string account_id, std::string name) {
  // The lambda refers to the id and name by reference; both live in this coroutine's frame until
  // the update is done. Syncing inside the same update keeps the list and its mirror from being
  // saved apart.
  co_return co_await state.update_db([&](state::Database& db) {
    for (auto& account : db.accounts)
      if (account.id == account_id) account.name = name;
    sync_active(db);
  });
}

}  // namespace accounts
