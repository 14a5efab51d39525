#pragma once
// Images handed to the pages inline, as base64 data URLs.

#include <optional>
#include <string>
#include <string_view>

namespace icons {

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The bytes of standard base64 with padding; nothing for any other text.
std::optional<std::string> unbase64(std::string_view text);

// "data:<mime>;base64,<bytes>".
std::string data_url(std::string_view mime, std::string_view bytes);

}  // namespace icons
