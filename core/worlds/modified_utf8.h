#pragma once
// The modified UTF-8 of NBT strings (Java's form: NUL as two bytes, a
// character outside the Basic Multilingual Plane as its two surrogates of
// three bytes each) and back.

#include <string>
#include <string_view>

namespace worlds {

// `text` in modified UTF-8.
std::string modified_utf8(std::string_view text);

// Standard UTF-8 of a stored string: a surrogate pair becomes its one
// character, and anything that is no character (a lone surrogate, a byte out
// of place) becomes U+FFFD. Plain four-byte sequences, which other tools
// write, are kept.
std::string utf8_from_modified(std::string_view bytes);

}  // namespace worlds
