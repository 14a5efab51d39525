#pragma once
// Counting, cutting and trimming UTF-8 text by Unicode scalar values, the
// unit in which the launcher's length limits are stated.

#include <cstddef>
#include <string>
#include <string_view>

namespace unicode_text {

// The scalar value starting at `position` (advanced past it). Invalid bytes
// decode as U+FFFD, one byte at a time.
char32_t next(std::string_view text, std::size_t& position);

// Number of scalar values.
std::size_t length(std::string_view text);

// The first `count` scalar values.
std::string_view take(std::string_view text, std::size_t count);

// Unicode's White_Space property.
bool is_space(char32_t c);

// The text without white space at both ends.
std::string_view trim(std::string_view text);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace unicode_text
