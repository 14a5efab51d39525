#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), decoded only in its
// one canonical spelling.

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);

// Nothing unless `text` is exactly what encode() gives for some bytes: no
// missing or extra "=", no bits set past the last byte, no white space.
std::optional<std::string> decode(std::string_view text);

}  // namespace base64
