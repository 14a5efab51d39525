/*
 * Turns a PngSamples description into PNG bytes by driving libpng's writer with a string as its
 * sink. png_bytes sets header, palette and transparency before the info is written, then hands
 * over the rows as pointers into one buffer. rgba_png only fills in a coordinate pattern and takes
 * the same path.
 */
#include "tests/support/png_files.h"

#include <png.h>

#include <csetjmp>
#include <stdexcept>

namespace test_support {
namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
void no_flush(png_structp) {}

std::size_t row_bytes(const PngSamples& spec) {
  int channels = 1;
  if (spec.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  if (spec.colour_type == PNG_COLOR_TYPE_RGB) channels = 3;
  if (spec.colour_type == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
  // Rounds up to whole bytes: 10 one-channel pixels at 1 bit are 10 bits, and (10 + 7) / 8 = 2.
  // Palette pictures keep the single channel.
  return (std::size_t{spec.width} * channels * spec.bit_depth + 7) / 8;
}

}  // namespace

std::string png_bytes(const PngSamples& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler passed in, libpng reports a failure by jumping back here, where it
  // becomes an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng could not write the test picture");
  }
  png_set_write_fn(png, &out, append, no_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colours;
  // An incomplete triple at the end is dropped: 7 bytes give two colours.
  for (std::size_t i = 0; i + 2 < spec.palette.size(); i += 3)
    colours.push_back({spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
  if (!colours.empty()) png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
  if (!spec.palette_alpha.empty())
    png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()),
                 nullptr);
  png_write_info(png, info);
  const std::size_t stride = row_bytes(spec);
  std::vector<std::uint8_t> samples = spec.samples;
  // Missing samples become zeros and surplus ones are cut, so each row pointer below has a full
  // stride behind it.
  samples.resize(stride * spec.height);
  std::vector<png_bytep> rows(spec.height);
  for (std::uint32_t y = 0; y < spec.height; ++y) rows[y] = samples.data() + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string rgba_png(std::uint32_t width, std::uint32_t height) {
  PngSamples spec{width, height};
  spec.samples.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      spec.samples.push_back(static_cast<std::uint8_t>(x));
      spec.samples.push_back(static_cast<std::uint8_t>(y));
      spec.samples.push_back(static_cast<std::uint8_t>(x ^ y));
      spec.samples.push_back(255);
    }
  return png_bytes(spec);
}

}  // namespace test_support
