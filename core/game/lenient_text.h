#pragma once
#include <string>
#include <string_view>

namespace minecraft {
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD (one
// replacement per maximal invalid prefix, the usual lossy decoding).
std::string lenient_utf8(std::string_view bytes);
}  // namespace minecraft
