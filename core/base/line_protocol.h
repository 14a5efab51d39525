#pragma once
// What the core and the desktop host both hold to on the line protocol
// between them.

#include <cstddef>

namespace base {

// The longest request line the core reads, its line feed counted; a longer
// one is refused and ends the core's reading.
inline constexpr std::size_t kMaxRequestLineBytes = 1024 * 1024;

}  // namespace base
