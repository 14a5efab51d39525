/*
 * Reads URLs through libcurl's URL parser and judges redirects from the parts it finds. Each URL
 * question first parses its text into a fresh handle and then copies parts out, so nothing is kept
 * between calls. The redirect decision compares the origins of both URLs, then applies the
 * client's own rule and the https rules; it ends in a hop to follow, a default `Hop` that makes
 * the redirect response final, or a failure.
 */
#include "core/net/http_hops.h"

#include <curl/curl.h>

#include <memory>

#include "core/base/ascii.h"

namespace net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Curl allocates the text, so it is copied and then released with `curl_free`. A part the URL
// lacks gives nothing, which is how callers test for presence.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

Url parsed(std::string_view text) {
  Url url(curl_url());
  // `c_str()` would end at an embedded NUL, and curl would then judge only the text before it.
  // Unknown schemes parse here so that `client_allows` can refuse them with an error.
  if (!url || text.find('\0') != std::string_view::npos ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK)
    return nullptr;
  return url;
}

bool named(std::string_view line, std::string_view lower_name) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  auto name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return base::lower(name) == lower_name;
}

// The client's own rule, as the download recipe or a plain client states it.
Result<void> client_allows(const net::ClientConfig& config, const std::string& scheme,
                           long visited) {
  if (config.redirects == net::Redirects::kDownload) {
    if (scheme != "https") return fail(std::string(net::kRedirectNotHttps));
    // `visited` includes the first URL: with a limit of 4, the redirect met at `visited` 4 is
    // followed and the one at 5 fails.
    if (visited > config.max_redirects) return fail(std::string(net::kTooManyRedirects));
    return {};
  }
  if (scheme != "http" && scheme != "https")
    return fail(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
  if (visited > config.max_redirects) return fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
  return {};
}

}  // namespace

std::optional<Origin> origin_of(std::string_view text) {
  Url url = parsed(text);
  if (!url) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return Origin{base::lower(*scheme), base::lower(*host), port.value_or("")};
}

std::optional<UrlParts> url_parts(std::string_view text) {
  Url url = parsed(text);
  if (!url) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return UrlParts{
      .scheme = std::move(*scheme),
      .host = std::move(*host),
      .port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""),
      .user = part(url.get(), CURLUPART_USER).has_value(),
      .password = part(url.get(), CURLUPART_PASSWORD).has_value(),
      .fragment = part(url.get(), CURLUPART_FRAGMENT).has_value(),
  };
}

std::optional<std::string> resolve(std::string_view base, std::string_view reference) {
  Url url = parsed(base);
  if (!url || reference.find('\0') != std::string_view::npos ||
      curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return part(url.get(), CURLUPART_URL);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool names_credential(std::string_view header_line) {
  return named(header_line, "authorization") || named(header_line, "cookie");
}

Result<Hop> decide_hop(const net::ClientConfig& config, Method method, long status,
                       std::string_view from, std::string_view to, long visited,
                       bool credentialed) {
  auto here = origin_of(from);
  auto next = origin_of(to);
  if (!is_redirect_status(status) || !next) return Hop{};
  if (config.redirects == net::Redirects::kNever) return Hop{};
  // A `from` that does not parse counts as another origin, the stricter reading.
  const bool cross_origin = !here || !(*here == *next);
  // A form or token is re-sent only where the server that asked for it lives,
  // and only when the status promises the same method and body.
  if (method == Method::kPost && (cross_origin || (status != 307 && status != 308))) return Hop{};
  // Comes after the POST rule, so a 302 answer to a POST is final even where its target would be
  // refused.
  KS_TRY(client_allows(config, next->scheme, visited));
  if (here && here->scheme == "https" && next->scheme != "https")
    return fail(std::string(kDowngradeRefused));
  if (credentialed && next->scheme != "https") return fail(std::string(kCredentialsNeedHttps));
  return Hop{true, cross_origin};
}

}  // namespace net
