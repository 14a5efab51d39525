#pragma once
// The rules a redirect must pass before it is followed, at every hop: the
// client's own rule, never from https down to http, credentials only over
// https and never to another origin, and a POST re-sent only by 307 or 308
// to its own origin.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/net/http_request.h"
#include "core/net/http_transport.h"

namespace net {

inline constexpr std::string_view kDowngradeRefused = "redirect from https to http refused";
inline constexpr std::string_view kCredentialsNeedHttps = "credentials are sent over https only";

// Scheme, host and port (the scheme's default when none is named).
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Nothing for text that is no URL.
std::optional<Origin> origin_of(std::string_view url);

// The parts of a URL as libcurl, which sends the request, reads them: the
// scheme, host and port as written (the port the scheme's default when none
// is named), and whether a user, password or fragment is there.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool user = false;
  bool password = false;
  bool fragment = false;
};
// Nothing for text that is no URL (a NUL byte included).
std::optional<UrlParts> url_parts(std::string_view url);

// `reference` resolved against `base`, as a browser or libcurl would.
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

// 301, 302, 303, 307 and 308 carry a Location that may be followed.
bool is_redirect_status(long status);

// Whether a "Name: value" line carries a credential by its name alone.
bool names_credential(std::string_view header_line);

struct Hop {
  bool follow = false;        // false: the redirect response is the final response
  bool cross_origin = false;  // the next URL lies on another origin
};

// The decision for a redirect response `status` to `method` at `from` that
// points to `to`, once `visited` URLs were asked. A refusal ends the request.
Result<Hop> decide_hop(const net::ClientConfig& config, Method method, long status,
                       std::string_view from, std::string_view to, long visited, bool credentialed);

}  // namespace net
