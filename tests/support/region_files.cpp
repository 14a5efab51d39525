/*
 * Builds region files in memory: chunk_payload makes a chunk's stored bytes, and region_file
 * frames, pads and joins them while filling in the header's location and timestamp tables.
 */
#include "tests/support/region_files.h"

#include <zlib.h>

namespace test_support {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string region_file(const std::vector<RegionChunk>& chunks) {
  std::string header(8192, '\0');
  std::string body;
  std::uint32_t sector = 2;
  for (const auto& chunk : chunks) {
    // The stored length includes the compression byte, hence the plus one.
    std::string data = be32(static_cast<std::uint32_t>(chunk.payload.size() + 1)) +
                       static_cast<char>(chunk.compression) + chunk.payload;
    // Rounds up to whole sectors: a payload of 4092 bytes plus the 5-byte head is 4097, which
    // becomes 8192.
    data.resize((data.size() + 4095) / 4096 * 4096, '\0');
    const std::uint32_t count = static_cast<std::uint32_t>(data.size() / 4096);
    // The count has the low byte, so a chunk may take at most 255 sectors; one sector at sector 2
    // gives 0x201.
    const std::string location = be32((sector << 8) | count);
    header.replace(chunk.index * 4, 4, location);
    header.replace(4096 + chunk.index * 4, 4, be32(chunk.timestamp));
    body += data;
    sector += count;
  }
  return header + body;
}

std::string chunk_payload(std::string_view nbt, std::uint8_t compression) {
  if (compression == 3) return std::string(nbt);
  z_stream stream{};
  // For zlib, 15 is the largest window, and adding 16 asks for a gzip wrapper.
  deflateInit2(&stream, 6, Z_DEFLATED, compression == 1 ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
  // The bound leaves room for everything in one Z_FINISH call; total_out then trims the rest.
  std::string out(deflateBound(&stream, nbt.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(nbt.data()));
  stream.avail_in = static_cast<uInt>(nbt.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace test_support
