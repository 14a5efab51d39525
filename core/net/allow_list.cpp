/*
 * Judges whether a URL may be downloaded and reduces a URL to the origin it belongs to. Both jobs
 * start in parse, where libcurl splits the text and the parts come back as owned strings, scheme
 * and host in lower case. download_url then looks the host up in a fixed table, while origin_key
 * builds a short key and reads the scheme by hand when libcurl refuses the text. No state is kept
 * between calls.
 */
#include "core/net/allow_list.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "core/base/ascii.h"
#include "core/net/service_addresses.h"

namespace net {
namespace {

constexpr std::string_view kAllowedHosts[] = {
    net::kGameMetadataHost,       net::kGameDownloadHost,   net::kGameLegacyMetadataHost,
    net::kGameLegacyDownloadHost, net::kGameLibraryHost,    net::kGameAssetHost,
    net::kFabricMetadataHost,     net::kQuiltMetadataHost,  net::kQuiltMavenHost,
    net::kForgeMavenHost,         net::kForgeFilesHost,     net::kNeoForgeMavenHost,
    net::kFabricMavenHost,        net::kNeoForgeMavenHost,  net::kTerraformersMavenHost,
    net::kFabricMavenHost,        net::kMavenCentralHost,   net::kMavenMirrorHost,
    net::kTrustedMirror1Host,     net::kTrustedMirror2Host, net::kTrustedMirror3Host,
    net::kModrinthApiHost,        net::kModrinthCdnHost,
};
// Counts entries with their repeats, so adding a host means raising this number and the two counts
// in the test.
static_assert(std::size(kAllowedHosts) == 23);

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Parts {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
  std::string port;  // as written; empty when none
};

// A part that is absent gives empty text, the same as a failed read. libcurl allocates the text,
// so it is copied and then released with curl_free.
std::string take(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<Parts> parse(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string copy(text);
  // c_str() ends at the first NUL for libcurl, which would then judge a shorter URL than the
  // caller holds.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  // The flag lets schemes unknown to libcurl parse, so they are refused later as not allowed
  // rather than as malformed.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Parts parts{take(url.get(), CURLUPART_SCHEME), take(url.get(), CURLUPART_HOST),
              take(url.get(), CURLUPART_PORT)};
  for (auto* field : {&parts.scheme, &parts.host}) *field = base::lower(*field);
  return parts;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

}  // namespace

std::span<const std::string_view> allowed_hosts() {
  return kAllowedHosts;
}

Result<void> download_url(std::string_view url) {
  auto parts = parse(url);
  if (!parts) return fail(std::string(kMalformedUrl));
  // The whole host must match, so a subdomain or a trailing dot is refused. User part and port
  // play no role in the decision.
  bool listed = std::find(std::begin(kAllowedHosts), std::end(kAllowedHosts), parts->host) !=
                std::end(kAllowedHosts);
  if (parts->scheme != "https" || parts->host.empty() || !listed)
    return fail(std::string(kNotAllowed));
  return {};
}

namespace {

// A URL without an authority ("data:...", "mailto:...") that libcurl does
// not take is still a URL, with an opaque origin.
bool has_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string origin_key(std::string_view url) {
  auto parts = parse(url);
  if (!parts) {
    if (!has_scheme(url)) return {};
    const std::string scheme = base::lower(url.substr(0, url.find(':')));
    // libcurl refused the text although it begins like a URL. With a scheme known here, or "file",
    // it counts as no URL; "data:text/plain,hello" gives "null".
    return default_port(scheme).empty() && scheme != "file" ? "null" : "";
  }
  auto port_default = default_port(parts->scheme);
  if (port_default.empty() || parts->host.empty()) return "null";
  std::string key = parts->scheme + "://" + parts->host;
  if (!parts->port.empty() && parts->port != port_default) key += ":" + parts->port;
  return key;
}

}  // namespace net
