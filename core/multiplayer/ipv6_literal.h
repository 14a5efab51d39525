#pragma once
// Whether an address a player typed is an IPv6 literal: only such an address
// goes in square brackets before a port, and only it may hold colons.

#include <string_view>

namespace multiplayer {

// True for an IPv6 address in text form ("2001:db8::1", "::ffff:1.2.3.4"),
// without brackets or zone; false for IPv4, host names and "host:port".
bool is_ipv6_literal(std::string_view text);

}  // namespace multiplayer
