#pragma once
// UTF-8 as the records and readers need it: one scalar value at a time, a
// validity check, the lossy form in which invalid sequences become U+FFFD,
// and counting, cutting and trimming by scalar values, the unit in which the
// launcher's length limits are stated.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

struct Decoded {
  char32_t value = 0;      // the scalar value; 0 when the sequence is ill-formed
  std::size_t length = 0;  // bytes taken, at least 1
  bool valid = false;
};

// Decodes the scalar value at the start of `text` (which must not be empty). An
// ill-formed sequence takes its longest prefix that could still have begun a
// valid one, so each maximal ill-formed piece is one replacement.
Decoded decode(std::string_view text);

bool valid(std::string_view text);

// `text` with each ill-formed sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// The scalar value starting at `position` (advanced past it). Invalid bytes
// read as U+FFFD, one byte at a time.
char32_t next(std::string_view text, std::size_t& position);

// Number of scalar values.
std::size_t length(std::string_view text);

// The first `count` scalar values.
std::string_view take(std::string_view text, std::size_t count);

// Unicode's White_Space property.
bool is_space(char32_t c);

// The text without white space at both ends.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing, independent of any locale (so "Ä" and the
// one-to-many mappings such as "İ" come out the same everywhere); invalid
// bytes read as U+FFFD first.
std::string lower(std::string_view text);

}  // namespace base::utf8
