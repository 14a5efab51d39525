/*
 * Lowers a copy byte by byte, so the length and non-ASCII bytes stay as they are.
 */
#include "core/base/ascii.h"

namespace base {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace base
