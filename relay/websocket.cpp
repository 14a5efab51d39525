/*
 * Splits an endpoint into the parts a connection needs, then picks the TLS or plain opener by its
 * scheme. The server to reach starts out as the endpoint's own host and port; a test build may
 * then replace it, leaving the name, Host header and path untouched.
 */
#include "relay/websocket.h"

#include <vector>

#ifdef KESTROVE_TESTING
#include "core/net/test_endpoints.h"
#endif

namespace relay {

namespace {

// In a test build, the loopback server that the endpoint map names for the
// endpoint (with the test CA trusted beside the system's), as for every
// other connection.
void redirect(Address& address) {
#ifdef KESTROVE_TESTING
  auto endpoints = net::current();
  if (!endpoints) return;
  address.ca_file = endpoints->ca_file;
  for (const std::string& entry : endpoints->connect_to) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Cuts at the first three colons and keeps the rest whole: "h:443:localhost:9000" gives h,
    // 443, localhost and 9000. An entry with fewer colons is skipped.
    for (int i = 0; i < 3; ++i) {
      const std::size_t colon = entry.find(':', start);
      if (colon == std::string::npos) break;
      parts.push_back(entry.substr(start, colon - start));
      start = colon + 1;
    }
    if (parts.size() != 3) continue;
    parts.push_back(entry.substr(start));
    // An empty host or port matches any; the first match wins, and an empty target part keeps the
    // endpoint's own.
    if ((!parts[0].empty() && parts[0] != address.host) ||
        (!parts[1].empty() && parts[1] != address.port))
      continue;
    if (!parts[2].empty()) address.connect_host = parts[2];
    if (!parts[3].empty()) address.connect_port = parts[3];
    break;
  }
#else
  (void)address;
#endif
}

}  // namespace

std::optional<Address> address_of(std::string_view endpoint) {
  Address address;
  address.secure = endpoint.starts_with("wss://");
  std::string_view rest = endpoint.substr(address.secure ? 6 : 5);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  address.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  address.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // "[::1]:8080" gives host ::1 and port 8080. The brackets keep the address's own colons from
  // being taken for the port's, and stay in host_header.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  address.host = std::string(host);
  address.port = port.empty() ? (address.secure ? "443" : "80") : std::string(port);
  address.connect_host = address.host;
  address.connect_port = address.port;
  redirect(address);
  return address;
}

// Not a coroutine itself: both references pass into the awaitable, so they must outlive it.
boost::asio::awaitable<void> open(const Address& address, std::unique_ptr<Connection>& into) {
  return address.secure ? open_tls(address, into) : open_plain(address, into);
}

}  // namespace relay
