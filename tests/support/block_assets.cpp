/*
 * Builds a small resource jar in memory and writes it out as a zip. Models and block states are
 * JSON text, some fixed and some pasted together around a name, while pictures are lists of
 * samples that png_bytes encodes. client_jar_entries gathers both under three asset folders, and
 * write_client_jar passes the list to write_zip. The entries refer to one another by resource
 * name, from state to model to parent or texture, so a renamed entry needs its references changed
 * too.
 */
#include "tests/support/block_assets.h"

#include "tests/support/png_files.h"

namespace test_support {
namespace {

// Each face asks for a texture variable named after its own side, and this model sets none of
// them. A child has to supply all six, as kCubeAll and kCubeColumn do.
constexpr std::string_view kCube =
    R"({"elements": [{"from": [0, 0, 0], "to": [16, 16, 16], "faces": {
  "down": {"texture": "#down", "cullface": "down"},
  "up": {"texture": "#up", "cullface": "up"},
  "north": {"texture": "#north", "cullface": "north"},
  "south": {"texture": "#south", "cullface": "south"},
  "west": {"texture": "#west", "cullface": "west"},
  "east": {"texture": "#east", "cullface": "east"}}}]})";

// Adds one more step to the texture lookup: a face asks for "#down", this model turns that into
// "#all", and the child built by cube_all gives "all" a real texture. The parent has no namespace
// here but has one in kCubeColumn, so a reader of the jar meets both spellings.
constexpr std::string_view kCubeAll = R"({"parent": "block/cube", "textures": {
  "particle": "#all", "down": "#all", "up": "#all", "north": "#all", "south": "#all",
  "west": "#all", "east": "#all"}})";

// The two ends share one variable and the four sides another, so a child sets just "end" and
// "side", as oak_log does.
constexpr std::string_view kCubeColumn = R"({"parent": "minecraft:block/cube", "textures": {
  "particle": "#side", "down": "#end", "up": "#end", "north": "#side", "south": "#side",
  "west": "#side", "east": "#side"}})";

// Each plane has no thickness (z runs from 8 to 8 in the first) and carries two faces back to
// back, so it shows from both sides. It is 14.4 units wide; rescale stretches the plane by about
// 1.414 after the 45 degree turn, so it still spans 0.8 to 15.2 on both axes. The uv is spelled
// out because one derived from the corners would cut off the texture's border.
constexpr std::string_view kCross = R"({"textures": {"particle": "#cross"}, "elements": [
  {"from": [0.8, 0, 8], "to": [15.2, 16, 8],
   "rotation": {"origin": [8, 8, 8], "axis": "y", "angle": 45, "rescale": true},
   "faces": {"north": {"uv": [0, 0, 16, 16], "texture": "#cross"},
             "south": {"uv": [0, 0, 16, 16], "texture": "#cross"}}},
  {"from": [8, 0, 0.8], "to": [8, 16, 15.2],
   "rotation": {"origin": [8, 8, 8], "axis": "y", "angle": 45, "rescale": true},
   "faces": {"west": {"uv": [0, 0, 16, 16], "texture": "#cross"},
             "east": {"uv": [0, 0, 16, 16], "texture": "#cross"}}}]})";

// Brings its own elements instead of a parent. Only the top face has a tintindex, so a tint must
// colour that face and leave the sides and bottom as they are.
constexpr std::string_view kGrassBlock = R"({"textures": {"particle": "block/dirt",
  "bottom": "block/dirt", "top": "block/grass_block_top", "side": "block/grass_block_side"},
  "elements": [{"from": [0, 0, 0], "to": [16, 16, 16], "faces": {
    "down": {"texture": "#bottom", "cullface": "down"},
    "up": {"texture": "#top", "cullface": "up", "tintindex": 0},
    "north": {"texture": "#side", "cullface": "north"},
    "south": {"texture": "#side", "cullface": "south"},
    "west": {"texture": "#side", "cullface": "west"},
    "east": {"texture": "#side", "cullface": "east"}}}]})";

// The name goes into the JSON without escaping, so it must hold no quotes or backslashes.
std::string cube_all(std::string_view texture) {
  return R"({"parent": "minecraft:block/cube_all", "textures": {"all": ")" + std::string(texture) +
         R"("}})";
}

// Gives a single model and no property names to match. Blocks with differing or listed states,
// such as oak_log, have their JSON written out in client_jar_entries.
std::string one_variant(std::string_view model) {
  return R"({"variants": {"": {"model": ")" + std::string(model) + R"("}}})";
}

// A 16 x 16 picture framed in `frame`, see-through inside.
std::string framed_png(std::array<std::uint8_t, 4> frame) {
  PngSamples spec{16, 16};
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      // The frame is one pixel wide: 60 of the 256 pixels are edge, the other 196 inside.
      const bool edge = x == 0 || y == 0 || x == 15 || y == 15;
      // Inside, colour and alpha are both 0. Samples go in row by row, four to a pixel.
      for (std::uint8_t channel : frame) spec.samples.push_back(edge ? channel : 0);
    }
  return png_bytes(spec);
}

// Frames of 16 x 16 one below the other, one colour each.
std::string strip_png(const std::vector<std::array<std::uint8_t, 4>>& frames) {
  // The height follows from the number of frames: four frames give a picture of 16 x 64.
  PngSamples spec{16, static_cast<std::uint32_t>(16 * frames.size())};
  // The 256 pixels of a frame fill exactly 16 rows, so the next colour starts on a new row and the
  // first frame ends up on top.
  for (const auto& colour : frames)
    for (int pixel = 0; pixel < 16 * 16; ++pixel)
      spec.samples.insert(spec.samples.end(), colour.begin(), colour.end());
  return png_bytes(spec);
}

}  // namespace

std::string solid_png(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  PngSamples spec{width, height};
  // The product is taken in 64 bits, as 65536 x 65536 would wrap to 0 in 32 bits and leave the
  // picture without samples.
  for (std::uint64_t pixel = 0; pixel < std::uint64_t{width} * height; ++pixel)
    spec.samples.insert(spec.samples.end(), rgba.begin(), rgba.end());
  return png_bytes(spec);
}

// The fixed entries come first, then three for each generated cube: state, model and texture. With
// `cubes` at 2 that adds six entries.
ZipEntries client_jar_entries(std::size_t cubes) {
  const std::string states = "assets/minecraft/blockstates/";
  const std::string models = "assets/minecraft/models/block/";
  const std::string textures = "assets/minecraft/textures/block/";
  // The entries differ on purpose in form: grass_block gives one variant as a list and the other
  // as a plain object, oak_log turns a single model by x and y angles, and the magma_block model
  // uses a texture with another name, "magma".
  ZipEntries entries = {
      {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
      {models + "cube.json", std::string(kCube)},
      {models + "cube_all.json", std::string(kCubeAll)},
      {models + "cube_column.json", std::string(kCubeColumn)},
      {models + "cross.json", std::string(kCross)},
      {models + "stone.json", cube_all("minecraft:block/stone")},
      {models + "glass.json", cube_all("minecraft:block/glass")},
      {models + "magma_block.json", cube_all("minecraft:block/magma")},
      {models + "oak_sapling.json",
       R"({"parent": "minecraft:block/cross", "textures": {"cross": "minecraft:block/oak_sapling"}})"},
      {models + "chest.json",
       R"({"parent": "builtin/entity", "textures": {"particle": "block/oak_planks"}})"},
      {models + "grass_block.json", std::string(kGrassBlock)},
      {models + "oak_log.json",
       R"({"parent": "minecraft:block/cube_column", "textures": {"end": "block/oak_log_top", "side": "block/oak_log"}})"},
      {states + "stone.json", one_variant("minecraft:block/stone")},
      {states + "glass.json", one_variant("minecraft:block/glass")},
      {states + "magma_block.json", one_variant("minecraft:block/magma_block")},
      {states + "chest.json", one_variant("minecraft:block/chest")},
      {states + "oak_sapling.json",
       R"({"variants": {"stage=0": {"model": "minecraft:block/oak_sapling"}, "stage=1": {"model": "minecraft:block/oak_sapling"}}})"},
      {states + "grass_block.json",
       R"({"variants": {"snowy=false": [{"model": "minecraft:block/grass_block"}], "snowy=true": {"model": "minecraft:block/grass_block"}}})"},
      {states + "oak_log.json",
       R"({"variants": {"axis=x": {"model": "minecraft:block/oak_log", "x": 90, "y": 90}, "axis=y": {"model": "minecraft:block/oak_log"}, "axis=z": {"model": "minecraft:block/oak_log", "x": 90}}})"},
      {textures + "stone.png", solid_png(16, 16, {128, 128, 128, 255})},
      {textures + "glass.png", framed_png({220, 240, 250, 255})},
      {textures + "oak_sapling.png", framed_png({40, 120, 30, 255})},
      {textures + "oak_planks.png", solid_png(16, 16, {160, 130, 80, 255})},
      {textures + "dirt.png", solid_png(16, 16, {120, 85, 60, 255})},
      {textures + "grass_block_top.png", solid_png(16, 16, {150, 150, 150, 255})},
      {textures + "grass_block_side.png", solid_png(16, 16, {110, 140, 70, 255})},
      {textures + "oak_log.png", solid_png(16, 16, {100, 80, 50, 255})},
      {textures + "oak_log_top.png", solid_png(16, 16, {170, 140, 90, 255})},
      {textures + "magma.png",
       strip_png({{200, 40, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}, {255, 255, 255, 255}})},
  };
  for (std::size_t i = 0; i < cubes; ++i) {
    const std::string name = "cube_" + std::to_string(i);
    // Since 37 and 256 share no factor, the first 256 cubes get different shades: cube_1 gets 37,
    // cube_7 gets 259 - 256 = 3, and cube_256 is back at 0.
    const auto shade = static_cast<std::uint8_t>(i * 37 % 256);
    entries.emplace_back(states + name + ".json", one_variant("minecraft:block/" + name));
    entries.emplace_back(models + name + ".json", cube_all("minecraft:block/" + name));
    // Red and green always add up to 255, so cube_1 is {37, 218, 90}.
    entries.emplace_back(
        textures + name + ".png",
        solid_png(16, 16, {shade, static_cast<std::uint8_t>(255 - shade), 90, 255}));
  }
  return entries;
}

void write_client_jar(const std::filesystem::path& path, std::size_t cubes) {
  write_zip(path, client_jar_entries(cubes));
}

}  // namespace test_support
