#pragma once
// Anvil region files assembled by the tests around chunk payloads, and chunk
// payloads in the three compressions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct RegionChunk {
  int index = 0;        // (cx mod 32) + 32 * (cz mod 32)
  std::string payload;  // the stored bytes after the compression byte
  std::uint8_t compression = 2;
  std::uint32_t timestamp = 0;
};

// A region file: the two header sectors, then each chunk packed in order
// from sector 2, each padded to whole sectors.
std::string region_file(const std::vector<RegionChunk>& chunks);

// A raw location entry and chunk head, for hand-made damaged files.
std::string be32(std::uint32_t value);

// `nbt` compressed as a region chunk stores it: 1 gzip, 2 zlib, 3 none.
std::string chunk_payload(std::string_view nbt, std::uint8_t compression);

}  // namespace test_support
