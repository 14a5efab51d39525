#pragma once
// The file this process was started from, as the system knew it at the
// start: a later rename or replacement of the file does not change it.

#include <string>

#include "platform/error.h"

namespace platform {

// An absolute path; the error when the system cannot tell.
Expected<std::string> own_executable();

}  // namespace platform
