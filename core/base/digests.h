#pragma once
#include <string>
#include <string_view>

namespace base {
// Lower-case hexadecimal digests of a byte string.
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
}  // namespace base
