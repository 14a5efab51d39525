#pragma once
// Baking one block state into textured quads: its block-state file chooses
// models, each model's elements become faces turned by the element's and the
// state's rotations, and a state that cannot be baked becomes a plain cube of
// the block's own texture.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/worlds/schematic_assets.h"
#include "core/worlds/schematic_models_textures.h"

namespace worlds::schematics {

inline constexpr std::string_view kNoMatchingVariant = "没有匹配的方块状态模型";
inline constexpr std::string_view kVariantWithoutModel = "方块状态缺少模型";
inline constexpr std::string_view kVariantRotationInvalid = "方块状态旋转无效";
inline constexpr std::string_view kCoordinateOverLimit = "方块模型坐标超过限制";
inline constexpr std::string_view kCoordinateInvalid = "方块模型坐标无效";
inline constexpr std::string_view kElementRotationOverLimit = "方块部件旋转超过限制";
inline constexpr std::string_view kFaceWithoutTexture = "模型面缺少材质";
inline constexpr std::string_view kTextureReferenceLoop = "方块模型材质引用循环";
inline constexpr std::string_view kTextureVariableMissing = "方块模型缺少材质映射";
inline constexpr std::string_view kUvInvalid = "模型 UV 坐标无效";
inline constexpr std::string_view kUvOverLimit = "模型 UV 超过限制";
inline constexpr std::string_view kUvRotationInvalid = "模型 UV 旋转无效";
inline constexpr std::string_view kModelsTooComplex = "原理图方块模型过于复杂，请使用简易模型。";
inline constexpr std::string_view kNothingStatic = "该方块没有可静态预览的模型";
inline constexpr std::string_view kTooManyTextures = "材质种类超过 1024 张，请缩小原理图范围。";

inline constexpr std::size_t kMaxStateFaces = 1'536;
inline constexpr std::size_t kMaxTextures = 1'024;
inline constexpr std::size_t kMaxMultipartEntries = 128;

using Point = std::array<double, 3>;

// One baked quad of a block state, in block units from the cell's minimum
// corner, after all rotations.
struct BakedFace {
  bool culls = false;
  std::uint8_t cull_direction = 0;  // the neighbour that can hide it
  std::array<Point, 4> corners{};
  std::array<std::array<double, 2>, 4> uvs{};  // texture units 0..1
  std::uint32_t texture = 0;                   // index into the baker's textures
  float shade = 1;
  bool tinted = false;
};

// One palette entry, baked.
struct Baked {
  std::vector<BakedFace> faces;
  std::string name;     // with namespace, without properties
  bool opaque = false;  // hides its neighbours' faces
};

// Block-state properties by name.
using Properties = std::map<std::string, std::string, std::less<>>;

// Whether a multipart "when" holds for the properties.
bool matches_when(const json::value& condition, const Properties& properties);

// Three coordinates from a model's list; `fallback` for a missing or null value.
Result<Point> vector(const json::value* value, const Point& fallback);

// A point in model units turned about the block's centre by the state's x,
// then y rotation (degrees).
Point variant_rotate(const Point& point, double x, double y);
// The direction a face direction points to after that turn.
std::uint8_t direction_after(std::uint8_t direction, double x, double y);

class Baker {
 public:
  explicit Baker(Assets& assets) : assets_(assets) {}

  Result<std::uint32_t> texture(const std::string& name);
  std::uint32_t missing_texture();

  // The quads of one palette name; a state that cannot be baked becomes the
  // plain cube and counts as a fall-back.
  Baked bake(std::string_view palette_name);

  const std::vector<Texture>& textures() const { return textures_; }
  std::uint64_t fallbacks() const { return fallbacks_; }
  Assets& assets() { return assets_; }

 private:
  Result<Baked> bake_models(const std::string& block, const Properties& properties);
  Result<void> bake_variant(const json::value& variant, Baked& baked);
  Baked fallback_cube(const std::string& block);

  Assets& assets_;
  std::vector<Texture> textures_;
  std::unordered_map<std::string, std::uint32_t> indices_;
  // Names that failed once fail the same way without being read again.
  std::unordered_map<std::string, std::string> failed_;
  std::uint64_t fallbacks_ = 0;
};

}  // namespace worlds::schematics
