#pragma once
// PNG files made byte by byte for the skin tests: any colour type and bit
// depth, interlaced or not, with the ancillary chunks a test asks for,
// truncated image data, or padded to an exact size.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct PngSpec {
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  int color_type = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk (palette: entry 0 transparent)
  // Chunks written before the image data, as (type, data).
  std::vector<std::pair<std::string, std::string>> ancillary;
  std::size_t truncate_image_data = 0;  // bytes cut off the end of IDAT's data
  std::size_t pad_to = 0;               // a private chunk makes the file this long
  std::uint32_t seed = 1;
  std::uint32_t header_height = 0;  // non-zero: the header claims this height
};

std::string make_png(const PngSpec& spec);

// The ancillary chunks of every usual kind: text, compressed text, colour
// profile, gamma, time, animation control and frame control.
std::vector<std::pair<std::string, std::string>> every_ancillary_kind();

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, row after row
};
// Decodes to 8-bit RGBA through libpng's simplified reader; empty on failure.
DecodedPng decode_rgba(const std::string& png);

// The fixture's pixels as 8-bit RGBA: what any correct decoder yields.
DecodedPng expected_rgba(const PngSpec& spec);

// Runs Debian's pngcheck on the bytes: its verbose listing, and whether it
// found the file valid.
std::pair<bool, std::string> pngcheck(const std::string& png);

// The chunk types of a PNG in order.
std::vector<std::string> chunk_types(const std::string& png);

}  // namespace test_support
