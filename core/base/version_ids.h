#pragma once
// The rule every version id must pass before it names a folder or a file:
// the version list keeps only such ids, and the version files refuse others.

#include <cstddef>
#include <string_view>

namespace base {

inline constexpr std::size_t kMaxVersionIdBytes = 180;

// Short, not blank, no dot names, no control characters, nothing a path or
// a shell would read specially.
bool valid_version_id(std::string_view id);

}  // namespace base
