#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), decoded only in its
// one canonical spelling; and the URL-safe alphabet without padding, which
// invitation codes use so that they survive being pasted into chat and URLs.

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string encode(std::string_view bytes);

// Nothing unless `text` is exactly what encode() gives for some bytes: no
// missing or extra "=", no bits set past the last byte, no white space.
std::optional<std::string> decode(std::string_view text);

// RFC 4648's URL-safe alphabet ("-" and "_" in place of "+" and "/"), never
// padded.
std::string encode_url(std::string_view bytes);

// Nothing unless `text` is exactly what encode_url() gives for some bytes: no
// "=" anywhere, no character outside the alphabet, no length that leaves a
// lone digit, no bits set past the last byte.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace base
