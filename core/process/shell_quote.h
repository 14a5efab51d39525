#pragma once
#include <string>
#include <string_view>

namespace process {

// `value` in single quotes, each single quote inside written as '"'"', so
// that a POSIX shell reads it back unchanged.
std::string shell_quote(std::string_view value);

}  // namespace process
