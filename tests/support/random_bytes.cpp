/*
 * Fills a string from a seeded 64-bit Mersenne Twister, lowest byte of each word first, so the
 * machine's byte order does not matter.
 */
#include "tests/support/random_bytes.h"

#include <random>

namespace test_support {

std::string noise(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed * 0x9E3779B97F4A7C15ull + 1);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = generator();
    // The last word may be cut short: size 10 takes eight bytes of the first word and two of the
    // second.
    for (std::size_t j = 0; j < 8 && i + j < size; ++j)
      bytes[i + j] = char((word >> (8 * j)) & 0xff);
  }
  return bytes;
}

}  // namespace test_support
