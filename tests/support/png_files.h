#pragma once
// PNG files for tests, written with libpng itself so that the readers under
// test meet what real image tools produce.

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct PngSamples {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  int colour_type = 6;  // PNG_COLOR_TYPE_RGB_ALPHA
  int bit_depth = 8;
  bool interlaced = false;
  // Raw samples, row after row, as libpng expects them for the type and depth.
  std::vector<std::uint8_t> samples;
  // For palette pictures: RGB triples, and alpha per entry (a tRNS chunk).
  std::vector<std::uint8_t> palette;
  std::vector<std::uint8_t> palette_alpha;
};

std::string png_bytes(const PngSamples& spec);

// An opaque RGBA picture whose pixel (x, y) is (x, y, x ^ y, 255), low bytes.
std::string rgba_png(std::uint32_t width, std::uint32_t height);

}  // namespace test_support
