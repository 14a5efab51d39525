#pragma once
// The core's one reading of the wall clock. Both answers count from
// 1970-01-01 UTC and are 0 when the system clock reads earlier.

#include <cstdint>
#include <optional>

namespace base {

std::uint64_t seconds();
std::uint64_t millis();

#ifdef KESTROVE_TESTING
// Holds seconds() at `at` until called with none, for tests of ages and
// expiries. millis() keeps the system clock, so waits measured with it
// still end.
void hold_seconds(std::optional<std::uint64_t> at);
#endif

}  // namespace base
