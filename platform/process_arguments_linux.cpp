/*
 * Takes the first argument from /proc/self/cmdline, where a NUL byte ends each argument.
 */
#include <fstream>
#include <iterator>

#include "platform/process_arguments.h"

namespace platform {

std::optional<std::string> first_process_argument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t end_of_program = all.find('\0');
  // Also covers an unreadable file, which leaves the text empty. An empty first argument still
  // counts and gives "".
  if (end_of_program == std::string::npos || end_of_program + 1 >= all.size()) return std::nullopt;
  std::size_t start = end_of_program + 1;
  return all.substr(start, all.find('\0', start) - start);
}

}  // namespace platform
