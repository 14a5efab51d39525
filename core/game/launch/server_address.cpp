/*
 * Turns a server address given as text into a host and a port. `endpoint` trims the text, refuses
 * forbidden characters, takes a bare IP address as it is with the default port, and otherwise
 * splits the text into a host and an optional port. Each kind of failure has its own sentence.
 */
#include "core/game/launch/server_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include "core/base/decimal.h"
#include "core/base/utf8.h"

namespace game::launch {

namespace {

constexpr std::size_t kMaxAddressBytes = 300;
constexpr std::size_t kMaxHostBytes = 253;

bool has_forbidden_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // `next` decodes one code point and moves `i` past it, so the loop has no step of its own. The
    // ends are trimmed before, so a space found here lies inside the address.
    char32_t c = base::utf8::next(text, i);
    if (c <= 31 || (c >= 127 && c <= 159) || base::utf8::is_space(c)) return true;
    if (c == '/' || c == '\\' || c == '@' || c == '?' || c == '#') return true;
  }
  return false;
}

// The normal text form of a bare IP address, or nothing when it is none.
std::optional<std::string> ip_text(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. Converting to bytes and
  // back normalises the form: "0:0:0:0:0:0:0:1" becomes "::1".
  std::string copy(text);
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char raw[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, copy.c_str(), raw) == 1 && ::inet_ntop(AF_INET, raw, out, sizeof out))
    return std::string(out);
  if (::inet_pton(AF_INET6, copy.c_str(), raw) == 1 && ::inet_ntop(AF_INET6, raw, out, sizeof out))
    return std::string(out);
  return std::nullopt;
}

// Characters a host in a URL authority may not hold (the forbidden host code
// points; the others are already refused above).
bool host_character_forbidden(char c) {
  return c == '<' || c == '>' || c == '[' || c == ']' || c == '^' || c == '|' || c == ':';
}

}  // namespace

Result<Endpoint> endpoint(std::string_view address) {
  std::string_view text = base::utf8::trim(address);
  if (text.empty() || text.size() > kMaxAddressBytes || has_forbidden_character(text))
    return fail(std::string(kAddressMissing));

  // Must come before the split at a colon, which would cut "::1" at its first character and leave
  // no host.
  if (auto ip = ip_text(text)) return Endpoint{*ip, kDefaultPort};

  // Read as the authority of a URL: host, then an optional ":port".
  std::string host;
  std::string_view rest;
  // "[::1]:25570" gives the host "::1" and the rest ":25570". Empty brackets fail in inet_pton.
  if (text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return fail(std::string(kAddressUnreadable));
    std::string_view inside = text.substr(1, close - 1);
    std::string copy(inside);
    unsigned char raw[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET6, copy.c_str(), raw) != 1 ||
        !::inet_ntop(AF_INET6, raw, out, sizeof out))
      return fail(std::string(kAddressUnreadable));
    host = out;
    rest = text.substr(close + 1);
  } else {
    std::size_t colon = text.find(':');
    // Without a colon the position is npos, and substr then takes the whole text.
    std::string_view name = text.substr(0, colon);
    for (char c : name)
      if (host_character_forbidden(c)) return fail(std::string(kAddressUnreadable));
    host = std::string(name);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }

  std::uint32_t port = kDefaultPort;
  if (!rest.empty()) {
    if (rest.front() != ':') return fail(std::string(kAddressUnreadable));
    std::string_view digits = rest.substr(1);
    // A colon with nothing after it, as in "host:", keeps the default port.
    if (!digits.empty()) {
      // Leading zeros are allowed; only the value counts.
      const auto value = base::parse_digits<std::uint32_t>(digits);
      if (!value || *value > 65535) return fail(std::string(kAddressUnreadable));
      port = *value;
    }
  }

  // Checked only after the port has been read, so ":70000" is reported as unreadable and ":25570"
  // as having no host. Port 0 passes the parser and gets its own sentence below.
  if (host.empty()) return fail(std::string(kAddressNoHost));
  // A host of 254 to 300 bytes passes the first length check and is refused here.
  if (host.size() > kMaxHostBytes) return fail(std::string(kHostInvalid));
  if (port == 0) return fail(std::string(kPortOutOfRange));
  return Endpoint{std::move(host), static_cast<std::uint16_t>(port)};
}

}  // namespace game::launch
