#pragma once
// The relay library's clock: the core's one wall clock, in whole seconds.

#include <cstdint>

namespace relay {

// Whole seconds since 1970-01-01 UTC; 0 when the system clock reads earlier.
std::uint64_t now();

}  // namespace relay
