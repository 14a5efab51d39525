#pragma once
// The core's one reading of the wall clock. Both answers count from
// 1970-01-01 UTC and are 0 when the system clock reads earlier.

#include <cstdint>

namespace base {

std::uint64_t seconds();
std::uint64_t millis();

}  // namespace base
