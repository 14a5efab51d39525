// Block textures and their atlas.

#include "core/worlds/schematic_models_textures.h"

#include <algorithm>
#include <cmath>

#include "core/worlds/preview_images.h"

namespace worlds::schematics {
namespace {

// Looks at the alpha byte of each pixel, offsets 3, 7, 11 and so on. An empty span counts as
// opaque.
bool all_opaque(std::span<const std::uint8_t> pixels) {
  for (std::size_t at = 3; at < pixels.size(); at += 4)
    if (pixels[at] != 255) return false;
  return true;
}

}  // namespace

Result<Texture> texture_from_png(std::string_view png) {
  KS_TRY_ASSIGN(Picture picture, worlds::decode(png, kTextureMaxSide, kTextureMaxPixels));
  // A 16 x 64 strip becomes 16 x 16, while 16 x 24 is not a whole number of squares and stays as
  // it is. Rows run from the top, so cutting the tail leaves the first frame.
  if (picture.height > picture.width && picture.height % picture.width == 0) {
    picture.pixels.resize(std::size_t{4} * picture.width * picture.width);
    picture.height = picture.width;
  }
  Picture small = worlds::shrink(picture.width, picture.height, picture.pixels);
  Texture texture;
  // Judged on the shrunk pixels, the ones that are kept and packed.
  texture.opaque = all_opaque(small.pixels);
  texture.width = small.width;
  texture.height = small.height;
  texture.pixels = std::move(small.pixels);
  return texture;
}

Texture missing_texture_picture() {
  Texture texture;
  texture.width = 16;
  texture.height = 16;
  texture.opaque = true;
  texture.pixels.reserve(16 * 16 * 4);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      // Compares which half x and y fall in: (0, 0) and (8, 8) are magenta, (8, 0) and (0, 8) are
      // dark.
      const bool magenta = (x / 8) % 2 == (y / 8) % 2;
      const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(magenta ? 200 : 50),
                                   static_cast<std::uint8_t>(magenta ? 40 : 45),
                                   static_cast<std::uint8_t>(magenta ? 200 : 55)};
      texture.pixels.insert(texture.pixels.end(), rgb, rgb + 3);
      texture.pixels.push_back(255);
    }
  }
  return texture;
}

Result<Atlas> pack_atlas(std::span<const Texture> textures) {
  std::uint32_t tile = 16;
  for (const Texture& texture : textures) tile = std::max({tile, texture.width, texture.height});
  tile = std::min<std::uint32_t>(tile, 64);
  // An empty list still gets one blank tile, so columns is at least 1 and the division for rows is
  // defined.
  const std::size_t count = std::max<std::size_t>(textures.size(), 1);
  Atlas atlas;
  atlas.columns = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(count))));
  while (std::size_t{atlas.columns} * atlas.columns < count) ++atlas.columns;
  // Rounds up: 5 textures give 3 columns and (5 + 2) / 3 = 2 rows.
  atlas.rows = static_cast<std::uint32_t>((count + atlas.columns - 1) / atlas.columns);
  // With 64-pixel tiles this allows 32 columns, so 1,024 textures at most.
  if (std::uint64_t{tile} * atlas.columns > kAtlasMaxSide ||
      std::uint64_t{tile} * atlas.rows > kAtlasMaxSide)
    return fail(std::string(kAtlasOverSide));

  const std::uint32_t width = tile * atlas.columns;
  const std::uint32_t height = tile * atlas.rows;
  std::vector<std::uint8_t> pixels(std::size_t{4} * width * height, 0);
  for (std::size_t i = 0; i < textures.size(); ++i) {
    const Texture& texture = textures[i];
    // An empty texture keeps its slot as a transparent tile, so the indexes of later ones do not
    // shift.
    if (texture.width == 0 || texture.height == 0) continue;
    const std::size_t left = (i % atlas.columns) * tile;
    const std::size_t top = (i / atlas.columns) * tile;
    for (std::uint32_t y = 0; y < tile; ++y) {
      // Rounds down, so the row stays inside the texture: for 16 rows in a 64-pixel tile, y = 63
      // reads row 15.
      const std::size_t source_row = std::size_t{y} * texture.height / tile;
      for (std::uint32_t x = 0; x < tile; ++x) {
        const std::size_t source_column = std::size_t{x} * texture.width / tile;
        const std::uint8_t* from =
            texture.pixels.data() + 4 * (source_row * texture.width + source_column);
        std::uint8_t* to = pixels.data() + 4 * ((top + y) * width + left + x);
        std::copy(from, from + 4, to);
      }
    }
  }
  KS_TRY_ASSIGN(atlas.png, worlds::encode(width, height, pixels));
  if (atlas.png.size() > kAtlasMaxPng) return fail(std::string(kAtlasPngOverSize));
  return atlas;
}

}  // namespace worlds::schematics
