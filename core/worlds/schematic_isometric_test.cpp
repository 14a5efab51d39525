/*
 * Checks thumbnails in two ways: whole pictures are decoded from their data URL and sampled at
 * pixels worked out by hand, and triangle() is called straight on a Canvas to test clipping and
 * depth. The expected shades are recomputed here with the same truncation as the drawing. A
 * picture's size has to be checked before it is sampled, because decoded() hands back an empty one
 * after a failure.
 */
#include "core/worlds/schematic_isometric.h"

#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/worlds/preview_images.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace worlds::schematics {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

Picture decoded(const std::string& url) {
  EXPECT_TRUE(url.starts_with(kPrefix));
  const auto png = base::decode(std::string_view(url).substr(kPrefix.size()));
  EXPECT_TRUE(png);
  auto picture = decode(png.value_or(""), 1024, 1 << 20);
  EXPECT_TRUE(picture) << (picture ? "" : picture.error());
  return picture.value_or(Picture{});
}

std::array<std::uint8_t, 4> pixel(const Picture& picture, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return {picture.pixels[at], picture.pixels[at + 1], picture.pixels[at + 2],
          picture.pixels[at + 3]};
}

// Truncates as the drawing does: 40 * 0.73 = 29.2 becomes 29.
std::array<std::uint8_t, 4> shaded(std::array<std::uint8_t, 3> rgb, float shade) {
  return {static_cast<std::uint8_t>(rgb[0] * shade), static_cast<std::uint8_t>(rgb[1] * shade),
          static_cast<std::uint8_t>(rgb[2] * shade), 255};
}

TEST(SchematicThumbnailDrawing, StepGrowsWithTheCubeRoot) {
  // The pairs sit on either side of a full cube: 8^3 * 32,768 is 16,777,216, which still gives 8,
  // and one cell more gives 9.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {1, 1},       {32'768, 1},  {32'769, 2},        {200'000, 2},
      {262'144, 2}, {262'145, 3}, {2'097'152 * 8, 8}, {2'097'152 * 8 + 1, 9}};
  for (auto [cells, step] : cases) EXPECT_EQ(thumbnail_step(cells), step) << cells;
}

TEST(SchematicThumbnailDrawing, OneCubeIsCentredWithItsThreeFaces) {
  const std::array<std::uint8_t, 3> rgb{200, 100, 40};
  const CellColor colour = 200 | 100 << 8 | 40 << 16 | 0xFF000000u;
  const std::vector<CellColor> one{colour};
  auto url = draw_thumbnail({1, 1, 1}, one);
  ASSERT_TRUE(url) << url.error();
  const Picture picture = decoded(*url);
  // Stops here on an empty picture, which pixel() would index out of range.
  ASSERT_EQ(picture.width, 128u);
  ASSERT_EQ(picture.height, 128u);
  // Scale 56: the top face is a diamond around (64, 36), +x below right,
  // +z below left, and the corners of the picture stay clear.
  EXPECT_EQ(pixel(picture, 64, 36), shaded(rgb, 1.0f));
  // The +x face has its corners at (64, 120), (120, 92), (120, 36) and (64, 64), which average to
  // (92, 78); the +z face mirrors it about x = 64, giving (36, 78).
  EXPECT_EQ(pixel(picture, 92, 78), shaded(rgb, 0.73f));
  EXPECT_EQ(pixel(picture, 36, 78), shaded(rgb, 0.88f));
  // The cube's outline reaches from 8 to 120 both ways, so these points lie outside it.
  for (auto [x, y] : {std::pair{0, 0}, {127, 127}, {64, 4}, {64, 124}, {4, 64}})
    EXPECT_EQ(pixel(picture, x, y)[3], 0) << x << "," << y;

  test_support::TempDir dir;
  const auto png = base::decode(std::string_view(*url).substr(kPrefix.size()));
  test_support::write_file(dir / "one.png", *png);
  // A second opinion on the PNG that does not depend on decode().
  EXPECT_EQ(test_support::run_tool({"pngcheck", (dir / "one.png").string()}).status, 0);
}

TEST(SchematicThumbnailDrawing, CoveredFacesAndLargeGrids) {
  // Two cubes side by side along x: the shared face is not drawn, so the
  // first cube's +x colour never shows between them.
  const CellColor red = 255 | 0xFF000000u;
  const CellColor blue = 255u << 16 | 0xFF000000u;
  auto url = draw_thumbnail({2, 1, 1}, std::vector<CellColor>{red, blue});
  ASSERT_TRUE(url) << url.error();
  const Picture picture = decoded(*url);
  int reddish_side = 0;
  // Red's top and south faces come out as 255 and 224 and blue's faces have no red, so 186 can
  // only be red's east face.
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4)
    reddish_side += picture.pixels[i] == 186 && picture.pixels[i + 3] == 255;  // 255 * 0.73
  EXPECT_EQ(reddish_side, 0);

  // 200,000 cells of one colour draw as 50 x 10 x 50 boxes: still one picture.
  std::vector<CellColor> many(100 * 20 * 100, red);
  auto big = draw_thumbnail({100, 20, 100}, many);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(decoded(*big).width, 128u);
}

TEST(SchematicThumbnailDrawing, TrianglesAndTheDepthTest) {
  Canvas canvas;
  const CellColor red = 0xFF0000FFu;
  const CellColor green = 0xFF00FF00u;
  auto count = [&](CellColor colour) {
    int n = 0;
    for (std::size_t i = 0; i < canvas.pixels.size(); i += 4)
      n += canvas.pixels[i] == (colour & 0xFF) && canvas.pixels[i + 1] == (colour >> 8 & 0xFF) &&
           canvas.pixels[i + 3] == 255;
    return n;
  };
  triangle({0, 0, 0}, {50, 50, 0}, {100, 100, 0}, red, canvas);  // one line
  // Wholly off the top left, then wholly off the right: the clamped ranges are empty.
  triangle({-50, -50, 0}, {-10, -50, 0}, {-10, -10, 0}, red, canvas);
  triangle({200, 0, 0}, {300, 0, 0}, {300, 100, 0}, red, canvas);
  EXPECT_EQ(count(red), 0);

  triangle({10, 10, 1}, {40, 10, 1}, {10, 40, 1}, red, canvas);
  const int drawn = count(red);
  // The area is 30 * 30 / 2 = 450 pixels; 400 leaves room for edge rounding.
  EXPECT_GT(drawn, 400);
  triangle({10, 10, 1}, {40, 10, 1}, {10, 40, 1}, green, canvas);  // equal depth keeps the first
  EXPECT_EQ(count(green), 0);
  triangle({10, 10, 0.5f}, {40, 10, 0.5f}, {10, 40, 0.5f}, green, canvas);  // behind
  EXPECT_EQ(count(green), 0);
  triangle({10, 10, 2}, {40, 10, 2}, {10, 40, 2}, green, canvas);  // in front
  // The corners are the same, so green replaces exactly the pixels red had.
  EXPECT_EQ(count(green), drawn);
  EXPECT_EQ(count(red), 0);
}

}  // namespace
}  // namespace worlds::schematics
