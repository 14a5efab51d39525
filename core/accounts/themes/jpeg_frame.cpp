/*
 * Steps from marker to marker through a JPEG held in memory, using each segment's length to skip
 * its content, until a frame header yields the width and height.
 */
#include "core/accounts/themes/jpeg_frame.h"

#include <cstddef>
#include <cstdint>

namespace accounts::themes {
namespace {

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
}

unsigned char byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

}  // namespace

std::optional<accounts::themes::PictureSize> frame_size(std::string_view jpeg) {
  const std::size_t n = jpeg.size();
  if (n < 7 || byte_at(jpeg, 0) != 0xff || byte_at(jpeg, 1) != 0xd8) return std::nullopt;
  std::size_t p = 2;
  for (;;) {
    if (p >= n || byte_at(jpeg, p) != 0xff) return std::nullopt;
    std::size_t q = p + 1;
    while (q < n && byte_at(jpeg, q) == 0xff) ++q;  // fill bytes
    if (q >= n) return std::nullopt;
    const unsigned char marker = byte_at(jpeg, q);
    // The image ended, or its scan began, before any frame header.
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;

    std::size_t next = 0;
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      next = q + 1;  // a marker without a length
    } else {
      if (q + 2 >= n) return std::nullopt;
      const std::size_t length = big_endian(jpeg, q + 1);
      // The length counts its own two bytes but not the marker, so the segment ends at q + 1 +
      // length; a length of 17 puts the next marker at q + 18.
      if (length < 2 || q + 1 + length > n) return std::nullopt;
      if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
        if (length < 8) return std::nullopt;
        // Two length bytes and one precision byte follow the marker at q, then height comes before
        // width; a length of 8 or more keeps both inside the segment.
        return accounts::themes::PictureSize{.width = big_endian(jpeg, q + 6),
                                             .height = big_endian(jpeg, q + 4)};
      }
      next = q + 1 + length;
    }
    if (next + 4 >= n) return std::nullopt;
    p = next;
  }
}

}  // namespace accounts::themes
