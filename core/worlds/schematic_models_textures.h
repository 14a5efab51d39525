#pragma once
// Block textures for the textured preview: a texture file made small (its
// first animation frame, at most 64 pixels a side), the missing-texture
// picture, and the one atlas all textures of a preview are packed into.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace worlds::schematics {

inline constexpr std::string_view kAtlasOverSide = "材质图集超过 2048 像素上限";
inline constexpr std::string_view kAtlasPngOverSize = "材质图集压缩后超过 4 MB";

inline constexpr std::size_t kTextureFileLimit = 2'097'152;
inline constexpr std::uint32_t kTextureMaxSide = 2048;
inline constexpr std::uint64_t kTextureMaxPixels = 4'194'304;
inline constexpr std::uint32_t kAtlasMaxSide = 2048;
inline constexpr std::size_t kAtlasMaxPng = 4'194'304;
inline constexpr std::string_view kMissingTextureName = "__missing";

// RGBA, 8 bits a channel, rows from the top.
struct Texture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool opaque = false;  // every pixel's alpha is 255
};

// A texture file decoded, cut to its first frame when it is a vertical
// strip of square frames, and shrunk.
Result<Texture> texture_from_png(std::string_view png);

// Four 8 x 8 squares of magenta and near-black, magenta at the top left.
Texture missing_texture_picture();

struct Atlas {
  std::string png;
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
};

// Texture i in the square tile at column i mod columns, row i / columns;
// tiles as large as the largest texture (16 to 64 pixels), each texture
// scaled to its tile by nearest neighbour.
Result<Atlas> pack_atlas(std::span<const Texture> textures);

}  // namespace worlds::schematics
