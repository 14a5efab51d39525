#pragma once
#include <string>

namespace base {
// A new random (version 4) UUID as lower-case hyphenated text.
std::string new_uuid_v4();
}  // namespace base
