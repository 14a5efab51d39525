/*
 * Single-quotes text for a POSIX shell; it's becomes 'it'"'"'s', and empty text becomes ''.
 */
#include "core/game/base/shell_quote.h"

namespace game {

std::string shell_quote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace game
