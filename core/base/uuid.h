#pragma once
#include <string>

namespace model {
// A new random (version 4) UUID as lower-case hyphenated text.
std::string new_uuid_v4();
}  // namespace model
