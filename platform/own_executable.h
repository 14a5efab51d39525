#pragma once
// The file this process was started from, as the system knows it.

#include <string>

#include "platform/error.h"

namespace platform {

// An absolute path; the error when the system cannot tell.
Expected<std::string> own_executable();

}  // namespace platform
