#pragma once
// Pseudo-random bytes for tests: the same for the same seed on every run,
// different between seeds, and not compressible.

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

std::string noise(std::size_t size, std::uint64_t seed);

// The same `size` bytes on every call.
inline std::string random_bytes(std::size_t size) {
  return noise(size, 42);
}

}  // namespace test_support
