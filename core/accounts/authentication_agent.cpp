#include "core/accounts/authentication_agent.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/accounts/account_http.h"
#include "core/base/digests.h"
#include "core/base/file_read.h"
#include "core/base/json.h"
#include "core/base/paths.h"
#include "core/base/runtime.h"
#include "core/base/utf8.h"
#include "core/net/downloads.h"
#include "core/net/http_messages.h"
#include "core/net/service_addresses.h"
#include "core/state/app_state.h"
#include "core/state/records.h"

namespace fs = std::filesystem;

namespace accounts {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct ParsedUrl {
  std::string scheme, host, path;
};

std::optional<ParsedUrl> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || text.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto get_part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  return ParsedUrl{get_part(CURLUPART_SCHEME), get_part(CURLUPART_HOST), get_part(CURLUPART_PATH)};
}

bool accepted_host(std::string_view host) {
  return host == net::kProfileLookupHost || host == net::kSessionHost ||
         host == net::kTextureHost || host == net::kAgentReleaseHost;
}

// Whether the jar on disk matches its recorded checksum; a read failure of
// the jar itself is the system's text.
Result<bool> verified(const fs::path& jar, const fs::path& checksum) {
  struct stat info {};
  if (::stat(jar.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto recorded = base::read_whole_file(checksum);
  if (!recorded || !base::utf8::valid(*recorded)) return false;
  KS_TRY_ASSIGN(std::string bytes, base::read_whole_file(jar));
  return base::sha256_hex(bytes) == state::trim_white_space(*recorded);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> get(state::AppState& state, std::string url,
                                                std::size_t cap) {
  auto parsed = parse_url(url);
  if (!parsed) co_return fail(std::string(kSkinAddressInvalid));
  if (parsed->scheme != "https" || !accepted_host(parsed->host))
    co_return fail(std::string(kSkinSourceUntrusted));
  KS_CO_TRY_ASSIGN(net::Client client, net::state_client(state.http_client()));

  net::Request request;
  request.url = url;
  request.total_limit = std::chrono::seconds(20);
  const std::string host = parsed->host;
  request.check_redirect = [host](std::string_view next) -> Result<void> {
    auto target = parse_url(std::string(next));
    if (!target || target->scheme != "https" || target->host != host)
      return fail(std::string(kSkinRedirectRefused));
    return {};
  };
  auto reply = co_await accounts::exchange(client, std::move(request), cap);
  if (!reply) co_return fail(reply.error().refusal.value_or(std::string(kSkinServiceUnreachable)));
  if (reply->status < 200 || reply->status > 299)
    co_return fail(net::http(static_cast<std::uint16_t>(reply->status), kSkinFetchLabel));
  auto final_url = parse_url(reply->url);
  if (!final_url || final_url->scheme != "https" || final_url->host != host)
    co_return fail(std::string(kSkinRedirectRefused));
  if (reply->body_state == accounts::Body::too_large)
    co_return fail(std::string(kSkinReplyTooLarge));
  if (reply->body_state == accounts::Body::broken)
    co_return fail(std::string(kSkinDownloadInterrupted));
  co_return std::move(reply->body);
}

boost::asio::awaitable<Result<fs::path>> injector(state::AppState& state, bool may_download) {
  const fs::path jar = state.data_dir() / "agents/authlib-injector.jar";
  const fs::path checksum = state.data_dir() / "agents/authlib-injector.sha256";
  auto check = [&] { return verified(jar, checksum); };
  KS_CO_TRY_ASSIGN(bool ready, co_await base::blocking(std::move(check)));
  if (ready) co_return jar;
  if (!may_download) co_return fail(std::string(kAgentNotReady));

  KS_CO_TRY_ASSIGN(
      std::string metadata_text,
      co_await get(state,
                   "https://" + std::string(net::kAgentReleaseHost) + "/artifact/latest.json",
                   kAgentMetadataCap));
  auto metadata = net::parse_document(metadata_text);
  if (!metadata || !metadata->is_object()) co_return fail(std::string(kAgentMetadataInvalid));
  auto download_url = json::text_member(*metadata, "download_url");
  if (!download_url) co_return fail(std::string(kAgentUrlMissing));
  const std::string url(*download_url);
  auto parsed = parse_url(url);
  if (!parsed) co_return fail(std::string(kAgentUrlInvalid));
  if (parsed->host != net::kAgentReleaseHost || !parsed->path.starts_with("/artifact/") ||
      !parsed->path.ends_with(".jar"))
    co_return fail(std::string(kAgentNotOfficial));
  std::optional<std::string_view> sha256;
  if (const json::value* sums = json::member(*metadata, "checksums"))
    sha256 = json::text_member(*sums, "sha256");
  if (!sha256) co_return fail(std::string(kAgentChecksumMissing));
  const std::string expected(*sha256);

  KS_CO_TRY_ASSIGN(std::string bytes, co_await get(state, url, kAgentJarCap));
  const std::string actual = base::sha256_hex(bytes);
  if (actual != expected) co_return fail(std::string(kAgentChecksumMismatch));
  // The agent runs inside the game: a published checksum only says the
  // download is what the host offers, so the build names the releases it trusts.
  if (const auto pinned = net::pinned_agent_digests();
      !pinned.empty() && std::ranges::find(pinned, actual) == pinned.end())
    co_return fail(std::string(kAgentNotPinned));
  KS_CO_TRY(base::atomic_write(jar, bytes));
  KS_CO_TRY(base::atomic_write(checksum, expected));
  co_return jar;
}

}  // namespace accounts
