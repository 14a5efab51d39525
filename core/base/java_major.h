#pragma once
// The Java a game version asks for.

#include <cstdint>

#include "core/base/json_fwd.h"

namespace base {

// What a version file that names no Java runs on.
inline constexpr std::uint64_t kDefaultJavaMajor = 8;

// `javaVersion` → `majorVersion` of a version document when it is a
// non-negative integer, else the default.
std::uint64_t required_java_major(const json::value& version_document);

}  // namespace base
