#pragma once
// UTF-8 as the records and readers need it: one scalar value at a time, a
// validity check, and the lossy form in which invalid sequences become U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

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

}  // namespace utf8
