#pragma once
// The file this process was started from, as the system knows it.

#include <optional>
#include <string>

namespace platform {

// An absolute path; nothing when the system cannot tell.
std::optional<std::string> own_executable();

}  // namespace platform
