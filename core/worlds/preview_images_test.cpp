/*
 * Holds decode, shrink and encode to exact results, using small PNG files built in memory by test
 * helpers. Refusals are compared with the very sentence a caller would receive, so a changed order
 * of checks inside decode can surface as a wrong sentence. Accepted pictures are compared by size
 * or byte by byte, and one test sends pixels through encode and back through decode.
 */
#include "core/worlds/preview_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/png_files.h"

namespace worlds {

namespace {

using test_support::png_bytes;
using test_support::PngSamples;

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

std::vector<std::uint8_t> pixels_of(const worlds::Picture& picture) {
  return picture.pixels;
}

TEST(PreviewImages, RefusesInputsThatAreNoSmallPng) {
  std::string big = test_support::rgba_png(4, 4);
  // One byte over kMaxInputBytes. The string still starts with a complete picture, so its length
  // has to cause the refusal.
  big.resize(2'097'153, '\0');
  std::string truncated = test_support::rgba_png(8, 8);
  // A PNG ends with a 12-byte IEND chunk, so cutting 20 bytes also takes the last 8 bytes of the
  // chunk before it.
  truncated.resize(truncated.size() - 20);
  struct Case {
    std::string name;
    std::string bytes;
    std::string_view sentence;
  } cases[] = {
      {"seven bytes", kSignature.substr(0, 7), worlds::kNotPng},
      {"over 2 MiB", big, worlds::kNotPng},
      {"a JPEG", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01", 13), worlds::kNotPng},
      {"only the signature", kSignature, worlds::kCorrupt},
      {"cut inside the image data", truncated, worlds::kDecodeFailed},
      {"wider than allowed", test_support::rgba_png(2049, 1), worlds::kTooLarge},
  };
  for (const auto& c : cases) {
    auto picture = decode(c.bytes, 2048, 4'194'304);
    ASSERT_FALSE(picture) << c.name;
    EXPECT_EQ(picture.error(), c.sentence) << c.name;
  }
}

TEST(PreviewImages, LimitsApplyToSidesAndPixelCount) {
  const std::string square = test_support::rgba_png(2048, 2048);
  // 2048 * 2048 is 4,194,304, exactly the pixel limit, so both limits are inclusive; a limit one
  // pixel lower already refuses the same file.
  auto passes = decode(square, 2048, 4'194'304);
  ASSERT_TRUE(passes) << passes.error();
  EXPECT_EQ(passes->width, 2048u);
  EXPECT_EQ(passes->pixels.size(), 2048u * 2048 * 4);
  EXPECT_EQ(decode(square, 2048, 4'194'303).error(), worlds::kTooLarge);
  EXPECT_EQ(decode(square, 1024, 1'048'576).error(), worlds::kTooLarge);
}

TEST(PreviewImages, EveryColourFormBecomesRgba) {
  // The numbers are width, height, PNG colour type and bit depth, then come the interlace flag and
  // the sample bytes; the palette case adds its colours and their alphas.
  PngSamples grey{2, 1, 0, 8, false, {10, 200}};
  PngSamples grey_alpha{1, 1, 4, 8, false, {77, 128}};
  PngSamples rgb{1, 1, 2, 8, false, {1, 2, 3}};
  // A 16-bit sample is stored high byte first, and the expected grey keeps just that byte, 0xAB.
  PngSamples grey16{1, 1, 0, 16, false, {0xAB, 0xCD}};
  // Eight pixels share this byte, the leftmost in the highest bit, so the first and last come out
  // white.
  PngSamples one_bit{8, 1, 0, 1, false, {0b10000001}};
  // Index 1 comes first and picks colour 4, 5, 6 with alpha 33; index 0 then picks 9, 8, 7 with
  // alpha 255.
  PngSamples palette{2, 1, 3, 8, false, {1, 0}, {9, 8, 7, 4, 5, 6}, {255, 33}};
  PngSamples interlaced{2, 2, 2, 8, true, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}};
  struct Case {
    std::string name;
    PngSamples spec;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"grey", grey, {10, 10, 10, 255, 200, 200, 200, 255}},
      {"grey with alpha", grey_alpha, {77, 77, 77, 128}},
      {"rgb", rgb, {1, 2, 3, 255}},
      {"16-bit grey", grey16, {0xAB, 0xAB, 0xAB, 255}},
      {"1-bit grey", one_bit, {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0,   0,   0,   255,
                               0,   0,   0,   255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"palette with transparency", palette, {4, 5, 6, 33, 9, 8, 7, 255}},
      {"interlaced", interlaced, {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}},
  };
  for (const auto& c : cases) {
    auto picture = decode(png_bytes(c.spec), 1024, 1'048'576);
    ASSERT_TRUE(picture) << c.name << ": " << picture.error();
    EXPECT_EQ(picture->width, c.spec.width) << c.name;
    EXPECT_EQ(pixels_of(*picture), c.rgba) << c.name;
  }
}

TEST(PreviewImages, ShrinkKeepsTheLongerSideAtMost64) {
  // 16x256 shrinks by 4 to 4x64. For 1x1000 and 200x1 the shorter side would scale to less than
  // one pixel and must stay 1.
  struct Case {
    std::uint32_t width, height, expected_width, expected_height;
  } cases[] = {{16, 256, 4, 64}, {100, 100, 64, 64}, {1, 1000, 1, 64},
               {64, 10, 64, 10}, {3, 2, 3, 2},       {200, 1, 64, 1}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels(std::size_t{c.width} * c.height * 4, 7);
    auto small = shrink(c.width, c.height, pixels);
    EXPECT_EQ(small.width, c.expected_width) << c.width << "x" << c.height;
    EXPECT_EQ(small.height, c.expected_height) << c.width << "x" << c.height;
    EXPECT_EQ(small.pixels.size(), std::size_t{small.width} * small.height * 4);
  }
}

TEST(PreviewImages, ShrinkPicksNearestPixels) {
  auto source = decode(test_support::rgba_png(128, 128), 1024, 1'048'576);
  ASSERT_TRUE(source);
  auto small = shrink(128, 128, source->pixels);
  ASSERT_EQ(small.width, 64u);
  // Output (i, j) is input (2i, 2j): red holds x, green holds y.
  const std::size_t at = (std::size_t{10} * 64 + 5) * 4;
  // Column 5 of row 10 starts at byte (640 + 5) * 4 = 2580 and comes from input column 10, row 20.
  EXPECT_EQ(small.pixels[at], 10);
  EXPECT_EQ(small.pixels[at + 1], 20);
}

TEST(PreviewImages, EncodeWritesWhatDecodeReadsBack) {
  std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto png = encode(3, 1, pixels);
  ASSERT_TRUE(png) << png.error();
  auto back = decode(*png, 64, 4096);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->height, 1u);
  EXPECT_EQ(back->pixels, pixels);
  // Twelve bytes are three pixels, while 2x2 needs sixteen.
  EXPECT_EQ(encode(2, 2, pixels).error(), worlds::kPixelCountInvalid);
}

}  // namespace

}  // namespace worlds
