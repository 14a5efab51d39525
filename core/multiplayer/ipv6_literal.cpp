/*
 * Leaves the parsing to inet_pton and first turns away text that is too long or holds a null byte.
 */
#include "core/multiplayer/ipv6_literal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace multiplayer {

bool is_ipv6_literal(std::string_view text) {
  // Without the null test, "::1\0x" would be cut to "::1" and pass.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);  // inet_pton reads up to a terminator
  in6_addr raw{};
  return ::inet_pton(AF_INET6, copy.c_str(), &raw) == 1;
}

}  // namespace multiplayer
