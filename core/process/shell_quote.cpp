/*
 * Copies the value between single quotes, closing and reopening them around each inner quote.
 */
#include "core/process/shell_quote.h"

namespace process {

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

}  // namespace process
