#pragma once
// Digests of test bytes, computed straight with OpenSSL so that a fault in the
// core's own digest code cannot hide behind the expected value.

#include <string>
#include <string_view>

namespace test_support {

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha512_hex(std::string_view bytes);

}  // namespace test_support
