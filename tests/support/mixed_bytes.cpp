/*
 * Builds a repeatable string of exactly the requested size, choosing text or seeded random bytes
 * by the length reached so far.
 */
#include "tests/support/mixed_bytes.h"

#include <random>

namespace test_support {

std::string mixed_bytes(std::size_t size, std::uint32_t seed) {
  constexpr std::size_t kRun = 64 * 1024;
  std::mt19937 random(seed);
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    const bool repeating = (bytes.size() / kRun) % 2 == 0;
    if (repeating)
      bytes += "block-" + std::to_string(i % 113) + "-minecraft:deepslate;";
    else
      bytes.push_back(static_cast<char>(random() & 0xFF));
  }
  // The last text block can run past the requested size.
  bytes.resize(size);
  return bytes;
}

}  // namespace test_support
