#pragma once
// Images handed to the pages inline, as base64 data URLs.

#include <optional>
#include <string>
#include <string_view>

namespace base {

// "data:<mime>;base64,<bytes>".
std::string data_url(std::string_view mime, std::string_view bytes);

}  // namespace base
