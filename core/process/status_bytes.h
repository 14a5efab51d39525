#pragma once
// The bytes the client sends in the status exchange of the game's network
// protocol: the protocol's VarInt and the handshake plus status request.

#include <cstdint>
#include <string>
#include <string_view>

namespace process {

// The protocol's VarInt bytes of a number (negative numbers take 5 bytes).
std::string varint(std::int32_t value);

// The handshake for the status state (protocol version -1) followed by the
// status request, ready for one write.
std::string status_request(std::string_view host, std::uint16_t port);

}  // namespace process
