#pragma once
// Test content for compressors: runs of 64 KiB that alternate between text
// that repeats (back references, also across any cut) and random bytes
// (stored blocks), so that a stream cut into pieces meets both kinds at
// its cuts.

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

std::string mixed_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace test_support
