/*
 * Encodes numbers seven bits at a time, low bits first, and builds both packets from them.
 */
#include "core/process/status_bytes.h"

namespace process {

std::string varint(std::int32_t value) {
  // Unsigned, so the shift brings in zeros and the loop ends: 300 gives AC 02.
  auto bits = static_cast<std::uint32_t>(value);
  std::string out;
  do {
    unsigned char byte = bits & 0x7F;
    bits >>= 7;
    if (bits) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (bits);
  return out;
}

std::string status_request(std::string_view host, std::uint16_t port) {
  std::string handshake = varint(0) + varint(-1) + varint(static_cast<std::int32_t>(host.size()));
  handshake.append(host);
  handshake.push_back(static_cast<char>(port >> 8));
  handshake.push_back(static_cast<char>(port & 0xFF));
  handshake += varint(1);
  // The explicit length keeps the zero byte.
  return varint(static_cast<std::int32_t>(handshake.size())) + handshake +
         std::string("\x01\x00", 2);
}

}  // namespace process
