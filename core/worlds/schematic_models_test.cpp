/*
 * Checks how block states become baked quads and then a mesh with a texture atlas. Small functions
 * are called directly with tables of inputs, Baker is driven on models written for one case, and
 * the remaining tests go through render_assets and decode its base64 output. An Instance writes a
 * temporary game folder and client jar, Assets reads from them, and the Baker or renderer works on
 * those Assets. Assets keep a running total of bytes read, so cases about budgets start with new
 * ones. Expected warnings are compared as whole texts, so their wording is part of what is
 * checked.
 */
#include "core/worlds/schematic_models.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/base/base64.h"
#include "core/base/strict_json.h"
#include "core/worlds/preview_images.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_models_bake.h"
#include "tests/support/block_assets.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_files.h"

namespace fs = std::filesystem;
using namespace worlds::schematics;

namespace {

// Paths inside the jar. A state file that names the model "block/probe" is answered by kModels +
// "probe.json".
constexpr std::string_view kStates = "assets/minecraft/blockstates/";
constexpr std::string_view kModels = "assets/minecraft/models/block/";

// An instance whose client jar is the authored one plus `extra` entries.
struct Instance {
  // Must stay the first member: game and jar are initialised from it, and it is destroyed after
  // them.
  test_support::TempDir dir;
  fs::path game = dir / "game";
  fs::path jar = dir / "client.jar";

  explicit Instance(const test_support::ZipEntries& extra = {}) {
    fs::create_directories(game);
    auto entries = test_support::client_jar_entries();
    // The extra entries come on top of the authored ones, so a case can use stone textures and
    // parent models without supplying them.
    entries.insert(entries.end(), extra.begin(), extra.end());
    test_support::write_zip(jar, entries);
  }
  // Returns new Assets on each call, so one Instance can serve several cases that must not share
  // counts.
  Assets assets() const { return Assets::for_instance(game, jar); }
};

// Mirrors one mesh vertex of 24 bytes: five floats in the first 20, then four colour bytes.
struct Vertex {
  float x, y, z, u, v;
  std::uint8_t rgba[4];
};

std::vector<Vertex> vertices(const Rendered& rendered) {
  const auto bytes = base::decode(rendered.mesh_base64);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one.
  EXPECT_TRUE(bytes);
  // A quad is drawn as two triangles, six vertices, so a mesh is a multiple of 144 bytes.
  EXPECT_EQ(bytes->size() % (24 * 6), 0u);
  std::vector<Vertex> out(bytes->size() / 24);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char* at = bytes->data() + 24 * i;
    std::memcpy(&out[i], at, 20);  // little-endian floats on this machine
    std::memcpy(out[i].rgba, at + 20, 4);
  }
  return out;
}

// A box of `palette` entries, cells of palette indices (0 is air).
Result<Rendered> render(Assets& assets, Dimensions box, const std::vector<std::string>& palette,
                        const std::vector<std::uint16_t>& cells, std::uint64_t max_faces = 60'000) {
  // The colour list has to be as long as the cell list. Air gets 0 and other cells one opaque
  // grey.
  std::vector<CellColor> colors;
  for (std::uint16_t cell : cells) colors.push_back(cell == 0 ? 0 : 0xFF808080);
  return render_assets(assets, BlockBox{box, palette, cells, colors}, max_faces);
}

// Strips the data-URL prefix and decodes the PNG, so tests compare real pixels and not encoded
// text.
worlds::Picture atlas_of(const Rendered& rendered) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  EXPECT_TRUE(rendered.atlas_data_url.starts_with(prefix));
  auto png = base::decode(std::string_view(rendered.atlas_data_url).substr(prefix.size()));
  auto picture = worlds::decode(*png, 4096, 1 << 24);
  EXPECT_TRUE(picture) << picture.error();
  return *picture;
}

// The complete warning expected when n places use a substitute look.
std::string fallbacks(int n) {
  return "使用本机游戏模型和材质；" + std::to_string(n) +
         " 处模型或材质使用兼容外观。动态渲染器、动画与生物群系颜色为静态近似。";
}

// Dereferences the parse result at once, so the text given must be valid JSON.
json::value parsed(std::string_view text) {
  return *base::parse(text);
}

// Beside plain matches the table holds the edges: an empty object and an empty AND hold, an empty
// OR does not. A condition of the wrong shape, such as a list or an OR over an object, is false
// and raises no error.
TEST(SchematicModels, MultipartConditions) {
  const Properties state = {{"facing", "north"}, {"lit", "true"}};
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({})", true},
      {R"({"facing": "north"})", true},
      {R"({"facing": "south|north"})", true},
      {R"({"facing": "south"})", false},
      {R"({"missing": "x"})", false},
      {R"({"facing": 1})", false},
      {R"({"OR": []})", false},
      {R"({"AND": []})", true},
      {R"({"OR": [{"facing": "east"}, {"lit": "true"}]})", true},
      {R"({"AND": [{"facing": "north"}, {"lit": "false"}]})", false},
      {R"({"OR": {"facing": "north"}})", false},
      {R"([{"facing": "north"}])", false},
  };
  for (const auto& [condition, expected] : cases)
    EXPECT_EQ(matches_when(parsed(condition), state), expected) << condition;
}

TEST(SchematicModels, StateRotations) {
  struct Case {
    Point point;
    double x, y;
    Point expected;
  };
  // The fourth row shows the order of the turns: x = 90 takes (0, 16, 0) to (0, 0, 0), then y = 90
  // takes that to (16, 0, 0).
  const std::vector<Case> cases = {
      {{8, 16, 8}, 90, 0, {8, 8, 0}},    // the top turns to the north
      {{8, 8, 0}, 0, 90, {16, 8, 8}},    // the north turns to the east
      {{0, 0, 0}, 0, 180, {16, 0, 16}},  // a half turn
      {{0, 16, 0}, 90, 90, {16, 0, 0}}, {{3, 4, 5}, 0, 0, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    const Point out = variant_rotate(c.point, c.x, c.y);
    // A tolerance is needed because the cosine of 90 degrees is not exactly zero in floating
    // point.
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(out[axis], c.expected[axis], 1e-9);
  }
  // (direction, x, y) -> direction
  const std::vector<std::array<int, 4>> directions = {
      {kUp, 90, 0, kNorth},    {kNorth, 0, 90, kEast}, {kNorth, 0, 180, kSouth},
      {kWest, 0, 270, kSouth}, {kDown, 180, 0, kUp},   {kEast, -90, 0, kEast},
      {kSouth, 90, 0, kUp},    {kUp, 270, 0, kSouth},  {kUp, 90, 90, kEast},
  };
  // In the last row up turns north by x and then east by y. East with x = -90 stays put, as it
  // lies on the axis of that turn.
  for (const auto& [from, x, y, to] : directions)
    EXPECT_EQ(direction_after(static_cast<std::uint8_t>(from), x, y), to)
        << from << " " << x << " " << y;
}

TEST(SchematicModels, Vectors) {
  const Point fallback{1, 2, 3};
  EXPECT_EQ(vector(nullptr, fallback), fallback);
  // A default-constructed value is JSON null, which must act like a missing one.
  json::value null_value;
  EXPECT_EQ(vector(&null_value, fallback), fallback);
  // The second text is the expected error, empty for success. The limit of 128 is inclusive, and a
  // text entry in a list of three reports the over-limit error, not the one for a wrong shape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[0, 8.5, -128]", ""},
      {"[0, 0, 128.5]", std::string(kCoordinateOverLimit)},
      {R"([0, 0, "1"])", std::string(kCoordinateOverLimit)},
      {"[0, 0]", std::string(kCoordinateInvalid)},
      {"[0, 0, 0, 0]", std::string(kCoordinateInvalid)},
      {"{}", std::string(kCoordinateInvalid)},
  };
  for (const auto& [text, error] : cases) {
    const json::value value = parsed(text);
    auto result = vector(&value, fallback);
    // A success shows up as an empty error; the coordinates themselves are not compared here.
    EXPECT_EQ(result ? "" : result.error(), error) << text;
  }
}

// One element's faces after the state's and the element's rotations.
struct BakeCase {
  std::string name;
  std::string model;    // the model file
  // Starts with a comma when not empty, because it is pasted directly behind the model's name.
  std::string variant;  // members beside "model"
  std::uint8_t face;    // the direction whose face is looked at (element order)
  std::array<Point, 4> corners;
  std::array<std::array<double, 2>, 4> uvs;
  bool culls;
  std::uint8_t cull_direction;
  float shade;
};

TEST(SchematicModels, OneElementBakesToItsCornersAndUvs) {
  // A slab of half height with just an up face. FACE marks the place where a case adds members to
  // that face.
  const std::string slab = R"({"textures": {"t": "block/stone"}, "elements": [{"from": [0, 0, 0],
    "to": [16, 8, 16], "faces": {"up": {"texture": "#t", "cullface": "up"FACE}}}]})";
  // Works on a copy, so the template still contains the marker for the next case.
  const auto with = [&](std::string_view extra) {
    std::string text = slab;
    return text.replace(text.find("FACE"), 4, extra);
  };
  // The top at y = 8 becomes 0.5 in block units. In the uv case [0, 4, 8, 12] gives (0, 0.75)
  // (0.5, 0.75) (0.5, 0.25) (0, 0.25), and the rotation of 180 moves these two corners on, which
  // yields the expected order. In the last case "bottom" is no face name, so the face has no
  // hiding neighbour.
  const std::vector<BakeCase> cases = {
      {"flat",
       with(""),
       "",
       kUp,
       {{{0, 0.5, 0}, {0, 0.5, 1}, {1, 0.5, 1}, {1, 0.5, 0}}},
       {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
       true,
       kUp,
       1.0f},
      {"x90",
       with(""),
       R"(, "x": 90)",
       kUp,
       {{{0, 0, 0.5}, {0, 1, 0.5}, {1, 1, 0.5}, {1, 0, 0.5}}},
       {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
       true,
       kNorth,
       0.8f},
      {"y90",
       with(""),
       R"(, "y": 90)",
       kUp,
       {{{1, 0.5, 0}, {0, 0.5, 0}, {0, 0.5, 1}, {1, 0.5, 1}}},
       {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
       true,
       kUp,
       1.0f},
      {"y90 uvlock",
       with(""),
       R"(, "y": 90, "uvlock": true)",
       kUp,
       {{{1, 0.5, 0}, {0, 0.5, 0}, {0, 0.5, 1}, {1, 0.5, 1}}},
       {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}},
       true,
       kUp,
       1.0f},
      {"face rotation and uv",
       with(R"(, "uv": [0, 4, 8, 12], "rotation": 180)"),
       "",
       kUp,
       {{{0, 0.5, 0}, {0, 0.5, 1}, {1, 0.5, 1}, {1, 0.5, 0}}},
       {{{0.5, 0.25}, {0, 0.25}, {0, 0.75}, {0.5, 0.75}}},
       true,
       kUp,
       1.0f},
      {"negative face rotation counts as none",
       with(R"(, "rotation": -90)"),
       "",
       kUp,
       {{{0, 0.5, 0}, {0, 0.5, 1}, {1, 0.5, 1}, {1, 0.5, 0}}},
       {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
       true,
       kUp,
       1.0f},
      {"face rotation as a whole decimal",
       with(R"(, "rotation": 90.0)"),
       "",
       kUp,
       {{{0, 0.5, 0}, {0, 0.5, 1}, {1, 0.5, 1}, {1, 0.5, 0}}},
       {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}},
       true,
       kUp,
       1.0f},
      {"element turned 45 with rescale",
       R"({"textures": {"t": "block/stone"}, "elements": [{"from": [0, 0, 0], "to": [16, 16, 16],
        "rotation": {"angle": 45, "axis": "y", "origin": [8, 8, 8], "rescale": true},
        "faces": {"west": {"texture": "#t", "cullface": "bottom"}}}]})",
       "",
       kWest,
       {{{-0.5, 0, 0.5}, {0.5, 0, 1.5}, {0.5, 1, 1.5}, {-0.5, 1, 0.5}}},
       {{{0, 1}, {1, 1}, {1, 0}, {0, 0}}},
       false,
       0,
       0.72f},
  };
  for (const BakeCase& c : cases) {
    Instance instance({{std::string(kModels) + "probe.json", c.model},
                       {std::string(kStates) + "probe.json",
                        R"({"variants": {"": {"model": "block/probe")" + c.variant + "}}}"}});
    Assets assets = instance.assets();
    Baker baker(assets);
    // The name is given without a namespace; the check on baked.name below expects it to be added.
    const Baked baked = baker.bake("probe");
    // No fallback and a single face together show that the model itself was baked, since the
    // substitute cube has six faces.
    EXPECT_EQ(baker.fallbacks(), 0u) << c.name;
    ASSERT_EQ(baked.faces.size(), 1u) << c.name;
    EXPECT_EQ(baked.name, "minecraft:probe");
    const BakedFace& face = baked.faces[0];
    for (int corner = 0; corner < 4; ++corner) {
      for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(face.corners[corner][axis], c.corners[corner][axis], 1e-6)
            << c.name << " corner " << corner << " axis " << axis;
      for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(face.uvs[corner][k], c.uvs[corner][k], 1e-9) << c.name << " uv " << corner;
    }
    EXPECT_EQ(face.culls, c.culls) << c.name;
    // The direction has no meaning for a face that cannot be hidden, so it is compared just for
    // those that can.
    if (c.culls) {
      EXPECT_EQ(face.cull_direction, c.cull_direction) << c.name;
    }
    EXPECT_FLOAT_EQ(face.shade, c.shade) << c.name;
    // One face cannot make a whole cube, so the state must not hide its neighbours even though its
    // texture is opaque.
    EXPECT_FALSE(baked.opaque);
  }
}

// Gives each check one bad value: a turn that is no quarter, a turn over 360, a short uv list, a
// uv over 64, two bad face rotations, an unknown variable, a reference loop and a face without a
// texture. A single one must discard the whole model.
TEST(SchematicModels, BadModelValuesFallBackToTheCube) {
  const std::string good_face = R"("up": {"texture": "#t"})";
  // Valid by itself, so in the first two cases the state's rotation is the sole reason for
  // failure.
  const std::vector<std::pair<std::string, std::string>> variants_and_faces = {
      {R"("x": 45)", good_face},
      {R"("y": 450)", good_face},
      {"", R"("up": {"texture": "#t", "uv": [0, 0, 16]})"},
      {"", R"("up": {"texture": "#t", "uv": [0, 0, 16, 65]})"},
      {"", R"("up": {"texture": "#t", "rotation": 45})"},
      {"", R"("up": {"texture": "#t", "rotation": 360})"},
      {"", R"("up": {"texture": "#nothing"})"},
      {"", R"("up": {"texture": "#loop"})"},
      {"", R"("up": {})"},
  };
  for (const auto& [variant, face] : variants_and_faces) {
    // The element has no "from" or "to" and so takes the full block. loop and loop2 refer to each
    // other and never reach a name.
    const std::string model =
        R"({"textures": {"t": "block/stone", "loop": "#loop2", "loop2": "#loop"},
      "elements": [{"faces": {)" +
        face + "}}]}";
    Instance instance({{std::string(kModels) + "probe.json", model},
                       {std::string(kStates) + "probe.json",
                        R"({"variants": {"": {"model": "block/probe")" +
                            (variant.empty() ? "" : ", " + variant) + "}}}"}});
    Assets assets = instance.assets();
    Baker baker(assets);
    const Baked baked = baker.bake("minecraft:probe");
    // Exactly one: the cube is counted once for the state, even if its own texture has to be
    // replaced as well.
    EXPECT_EQ(baker.fallbacks(), 1u) << variant << face;
    // Six faces tell the cube from the probe model, which has one at most.
    EXPECT_EQ(baked.faces.size(), 6u) << variant << face;
  }
}

// Models with one and two faces make the choice visible in the face count alone.
TEST(SchematicModels, VariantKeysAndMultipartChooseTheModels) {
  Instance instance({
      {std::string(kModels) + "full.json",
       R"({"textures": {"t": "block/stone"}, "elements": [{"faces": {"up": {"texture": "#t"}}}]})"},
      {std::string(kModels) + "two.json",
       R"({"textures": {"t": "block/dirt"}, "elements": [{"faces": {"up": {"texture": "#t"}, "down": {"texture": "#t"}}}]})"},
      {std::string(kStates) + "lamp.json",
       R"({"variants": {"lit=true": {"model": "block/two"}, "": {"model": "block/full"}}})"},
      {std::string(kStates) + "door.json",
       R"({"variants": {"lit=false,half=upper|lower": {"model": "block/two"}, "lit": {"model": "block/full"}}})"},
      {std::string(kStates) + "fence.json", R"({"multipart": [
         {"apply": {"model": "block/full"}},
         {"when": {"OR": []}, "apply": {"model": "block/two"}},
         {"when": {"north": "true"}, "apply": [{"model": "block/two"}, {"model": "block/full"}]},
         {"when": {"OR": [{"east": "true"}, {"west": "true"}]}, "apply": {"model": "block/full"}}]})"},
  });
  Assets assets = instance.assets();
  // One Baker serves all the cases, so the fallback count at the end is their sum.
  Baker baker(assets);
  // Properties are looked up by name, so door matches although its state lists them in another
  // order than the key. For fence the unconditional part gives 1 face, north adds 2 from the first
  // entry of its list, and east or west adds 1; the part with the empty OR adds none.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"lamp[lit=true]", 1},  // the empty key sorts first and wins
      {"lamp", 1},
      {"door[half=lower,lit=false]", 2},
      {"door[lit=false,half=middle]", 6},  // no key matches: the cube
      {"fence", 1},
      {"fence[north=true]", 3},
      {"fence[north=true,west=true]", 4},
      {"fence[north=false,west=false,east=true]", 2},
  };
  for (const auto& [state, faces] : cases)
    EXPECT_EQ(baker.bake(state).faces.size(), faces) << state;
  // The single fallback is the door with half=middle; the other states must find a model of their
  // own.
  EXPECT_EQ(baker.fallbacks(), 1u);
}

TEST(SchematicModels, PlantsAndDynamicModelsAreCountedCubes) {
  Instance instance;
  Assets assets = instance.assets();
  // The cells stand in a row along x: sapling, chest, stone. The chest therefore touches both
  // others.
  auto rendered = render(
      assets, {3, 1, 1},
      {"minecraft:air", "minecraft:oak_sapling[stage=0]", "minecraft:chest", "minecraft:stone"},
      {1, 2, 3});
  ASSERT_TRUE(rendered) << rendered.error();
  // The sapling and the chest count one each; stone is baked from its model and adds nothing.
  EXPECT_EQ(rendered->warning, fallbacks(2));
  // The sapling's cube has the sapling's see-through texture, so the chest's
  // face towards it stays; the chest's cube (the opaque missing texture)
  // hides the faces of both neighbours towards it.
  EXPECT_EQ(rendered->faces, 5u + 5u + 5u);

  // With nothing substituted the warning has no count at all, not a count of zero. The name
  // without a namespace must be found as well.
  Assets plain = instance.assets();
  auto stone = render(plain, {1, 1, 1}, {"minecraft:air", "stone"}, {1});
  EXPECT_EQ(stone->warning, "使用本机游戏模型和材质；动画与生物群系颜色为静态近似。");
}

// Two separate cubes show 12 faces. Glass beside glass and stone beside stone lose both touching
// faces, 10. Glass beside stone loses just the glass's face, 11, because the stone stays visible
// through the glass.
TEST(SchematicModels, GlassHidesOnlyGlass) {
  Instance instance;
  const std::vector<
      std::tuple<std::string, std::vector<std::string>, std::vector<std::uint16_t>, std::uint64_t>>
      cases = {
          {"glass glass", {"minecraft:air", "minecraft:glass"}, {1, 1}, 10},
          {"glass stone", {"minecraft:air", "minecraft:glass", "minecraft:stone"}, {1, 2}, 11},
          {"stone stone", {"minecraft:air", "minecraft:stone"}, {1, 1}, 10},
          {"stone air stone", {"minecraft:air", "minecraft:stone"}, {1, 0, 1}, 12},
      };
  for (const auto& [name, palette, cells, faces] : cases) {
    Assets assets = instance.assets();
    auto rendered =
        render(assets, {static_cast<std::uint32_t>(cells.size()), 1, 1}, palette, cells);
    ASSERT_TRUE(rendered) << name << rendered.error();
    EXPECT_EQ(rendered->faces, faces) << name;
    // Compares the reported count with the mesh itself, at six vertices a face.
    EXPECT_EQ(vertices(*rendered).size(), faces * 6) << name;
  }
}

TEST(SchematicModels, MeshVerticesCarryPositionAtlasPlaceAndShade) {
  Instance instance;
  Assets assets = instance.assets();
  // The box is two cells high with air below, so the block fills y from 1 to 2 and a mix-up of
  // cell order would show in the heights below.
  auto rendered = render(assets, {1, 2, 1}, {"minecraft:air", "grass_block[snowy=false]"}, {0, 1});
  ASSERT_TRUE(rendered) << rendered.error();
  ASSERT_EQ(rendered->faces, 6u);
  const auto mesh = vertices(*rendered);
  // Faces in element order west, east, down, up: the up face is the fourth,
  // tinted grass colour times full light. Three textures: 2 x 2 tiles.
  const Vertex& up = mesh[3 * 6];
  EXPECT_FLOAT_EQ(up.x, 0);
  EXPECT_FLOAT_EQ(up.y, 2);
  EXPECT_FLOAT_EQ(up.z, 0);
  // The cast cuts the fraction off: 0.57 * 255 = 145.35 gives 145, and for green 0.74 * 255 =
  // 188.7 gives 188, not 189.
  EXPECT_EQ(up.rgba[0], static_cast<std::uint8_t>(0.57 * 255));
  EXPECT_EQ(up.rgba[1], static_cast<std::uint8_t>(0.74 * 255));
  EXPECT_EQ(up.rgba[2], static_cast<std::uint8_t>(0.35 * 255));
  EXPECT_EQ(up.rgba[3], 255);
  const Vertex& west = mesh[0];
  EXPECT_FLOAT_EQ(west.y, 1);
  // An untinted side carries just its shade: 0.72 * 255 = 183.6, cut to 183.
  EXPECT_EQ(west.rgba[0], static_cast<std::uint8_t>(0.72 * 255));
  // The side texture was loaded first (tile 0), the top third (tile 2, the
  // first of the second row); corner 0 has uv (0, 1).
  EXPECT_FLOAT_EQ(west.u, 0);
  // Tile 0 covers v from 0 to 0.5 in an atlas of two rows, so v = 1 within the tile lands on 0.5.
  // For the up face in the second row the same corner lands on 1.
  EXPECT_FLOAT_EQ(west.v, 0.5f);
  EXPECT_FLOAT_EQ(up.u, 0);
  EXPECT_FLOAT_EQ(up.v, 1);
  const auto atlas = atlas_of(*rendered);
  // Two tiles of 16 pixels on each side; three textures leave the fourth place unused.
  EXPECT_EQ(atlas.width, 32u);
  EXPECT_EQ(atlas.height, 32u);
}

TEST(SchematicModels, AnimationStripsUseTheirFirstFrame) {
  Instance instance;
  Assets assets = instance.assets();
  auto rendered = render(assets, {1, 1, 1}, {"minecraft:air", "minecraft:magma_block"}, {1});
  ASSERT_TRUE(rendered) << rendered.error();
  // The atlas must have the size of one frame, not of the whole strip.
  const auto atlas = atlas_of(*rendered);
  ASSERT_EQ(atlas.width, 16u);
  ASSERT_EQ(atlas.height, 16u);
  // Steps through the pixels, four bytes each. Any colour from a later frame would stop the test
  // here.
  for (std::size_t at = 0; at < atlas.pixels.size(); at += 4)
    ASSERT_EQ(std::vector<std::uint8_t>(atlas.pixels.begin() + at, atlas.pixels.begin() + at + 4),
              (std::vector<std::uint8_t>{200, 40, 0, 255}));
}

TEST(SchematicModels, AtlasTiles) {
  // Packs the textures and reports columns, rows and the decoded picture's size, so the layout is
  // checked against the real PNG.
  const auto tiles = [](std::vector<Texture> textures) {
    auto atlas = pack_atlas(textures);
    EXPECT_TRUE(atlas) << atlas.error();
    auto picture = worlds::decode(atlas->png, 4096, 1 << 24);
    return std::tuple{atlas->columns, atlas->rows, picture->width, picture->height};
  };
  Texture small = missing_texture_picture();
  EXPECT_EQ(tiles({small}), std::tuple(1u, 1u, 16u, 16u));
  // Five textures need three columns, and two rows are enough: 3 * 16 = 48 by 2 * 16 = 32 pixels.
  EXPECT_EQ(tiles(std::vector<Texture>(5, small)), std::tuple(3u, 2u, 48u, 32u));
  // 64 by 4 pixels with four bytes each.
  Texture wide{std::vector<std::uint8_t>(64 * 4 * 4, 255), 64, 4, true};
  // The largest side sets the size of all tiles, so the small texture also gets 64 pixels: 2 * 64
  // = 128 by 64.
  EXPECT_EQ(tiles({small, wide}), std::tuple(2u, 1u, 128u, 64u));

  // The missing texture itself: magenta where row and column parities agree.
  auto one = pack_atlas(std::vector<Texture>{small});
  auto picture = worlds::decode(one->png, 64, 4096);
  // Rows are 16 pixels wide and stored one after the other, four bytes a pixel.
  const auto pixel = [&](int x, int y) {
    const std::uint8_t* p = picture->pixels.data() + 4 * (y * 16 + x);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The four samples fall into the four quarters of 8 by 8 pixels; diagonal quarters share a
  // colour.
  EXPECT_EQ(pixel(0, 0), (std::array{200, 40, 200, 255}));
  EXPECT_EQ(pixel(8, 0), (std::array{50, 45, 55, 255}));
  EXPECT_EQ(pixel(0, 8), (std::array{50, 45, 55, 255}));
  EXPECT_EQ(pixel(15, 15), (std::array{200, 40, 200, 255}));
}

TEST(SchematicModels, AtlasLimits) {
  Texture large{std::vector<std::uint8_t>(64 * 64 * 4, 255), 64, 64, true};
  // 1,024 tiles fill 32 by 32, which makes a side of 32 * 64 = 2,048 pixels. One more texture
  // needs a 33rd column and exceeds the permitted side.
  EXPECT_EQ(pack_atlas(std::vector<Texture>(1024, large))->columns, 32u);
  EXPECT_EQ(pack_atlas(std::vector<Texture>(1025, large)).error(), kAtlasOverSide);

  // Noise does not compress: 2048 x 2048 of it is far over 4 MB as PNG.
  std::vector<Texture> noisy(1024, large);
  std::uint32_t seed = 1;
  for (Texture& texture : noisy)
    for (std::uint8_t& byte : texture.pixels) {
      // A fixed seed and wrapping unsigned arithmetic give the same bytes on each run, so the
      // PNG's size does not vary between runs.
      seed = seed * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a sequence repeat after short periods.
      byte = static_cast<std::uint8_t>(seed >> 24);
    }
  EXPECT_EQ(pack_atlas(noisy).error(), kAtlasPngOverSize);
}

TEST(SchematicModels, RenderEndingLimits) {
  // 128 full elements: 768 faces a state.
  std::string elements = R"({"from": [0, 0, 0], "to": [16, 16, 16], "faces": {
    "down": {"texture": "#t"}, "up": {"texture": "#t"}, "north": {"texture": "#t"},
    "south": {"texture": "#t"}, "west": {"texture": "#t"}, "east": {"texture": "#t"}}})";
  std::string list = elements;
  // Starts at 1 because the list already holds the first element.
  for (int i = 1; i < 128; ++i) list += "," + elements;
  test_support::ZipEntries big_states;
  // A million spaces after the JSON are valid and change nothing but the file's size. 33 files
  // stay just below 32 MiB (33,554,432 bytes) and 34 exceed it.
  for (int i = 0; i < 34; ++i)
    big_states.emplace_back(
        std::string(kStates) + "heavy" + std::to_string(i) + ".json",
        R"({"variants": {"": {"model": "block/stone"}}})" + std::string(1'000'000, ' '));
  big_states.emplace_back(std::string(kModels) + "big.json",
                          R"({"textures": {"t": "block/stone"}, "elements": [)" + list + "]}");
  big_states.emplace_back(std::string(kStates) + "big.json",
                          R"({"variants": {"": {"model": "block/big"}}})");
  // Three copies of the big model are 2,304 faces, over the limit for a single state.
  big_states.emplace_back(std::string(kStates) + "bigger.json",
                          R"({"multipart": [{"apply": {"model": "block/big"}},
                             {"apply": {"model": "block/big"}}, {"apply": {"model": "block/big"}}]})");
  Instance instance(big_states);

  // The differing n property makes the palette entries distinct, so their faces add up although
  // they share one model.
  const auto many = [](std::string_view block, int count) {
    std::vector<std::string> palette = {"minecraft:air"};
    std::vector<std::uint16_t> cells;
    for (int i = 0; i < count; ++i) {
      palette.push_back(std::string(block) + "[n=" + std::to_string(i) + "]");
      cells.push_back(static_cast<std::uint16_t>(i + 1));
    }
    return std::pair{palette, cells};
  };
  {
    Assets assets = instance.assets();
    const auto [palette, cells] = many("big", 85);  // 65,280 faces
    // The limit on visible faces is raised far out of the way, so that just the total of baked
    // faces can matter.
    auto rendered = render(assets, {85, 1, 1}, palette, cells, 1'000'000);
    ASSERT_TRUE(rendered) << rendered.error();
    // The blocks touch, yet no face is dropped: the model names no cullface, so its faces have no
    // neighbour that can hide them.
    EXPECT_EQ(rendered->faces, 85u * 768u);
  }
  {
    Assets assets = instance.assets();
    const auto [palette, cells] = many("big", 86);
    // One more state brings 86 * 768 = 66,048 faces. This ends the whole render, unlike the limit
    // within one state checked next.
    EXPECT_EQ(render(assets, {86, 1, 1}, palette, cells).error(), kModelsTooComplex);
  }
  {
    // Over 1536 faces in one state: that state alone becomes the cube.
    Assets assets = instance.assets();
    auto rendered = render(assets, {1, 1, 1}, {"minecraft:air", "bigger"}, {1});
    EXPECT_EQ(rendered->faces, 6u);
    EXPECT_EQ(rendered->warning, fallbacks(1));
  }
  {
    // Each block-state file is about 1 MB: the 34th read passes 32 MiB.
    Assets assets = instance.assets();
    std::vector<std::string> heavy = {"minecraft:air"};
    std::vector<std::uint16_t> cells;
    for (int i = 0; i < 34; ++i) {
      heavy.push_back("heavy" + std::to_string(i));
      cells.push_back(static_cast<std::uint16_t>(i + 1));
    }
    // The spent budget must surface as an error, not as a row of substitute cubes.
    EXPECT_EQ(render(assets, {34, 1, 1}, heavy, cells).error(), kAssetsOverBudget);
  }
  {
    Assets assets = instance.assets();
    // A lone stone shows six faces, so a limit of 5 refuses it and the limit of 6 below accepts
    // it; the bound is inclusive.
    EXPECT_EQ(render(assets, {1, 1, 1}, {"minecraft:air", "stone"}, {1}, 5).error(),
              "精确模型外露面超过 5 个，请使用更小的原理图。");
    EXPECT_EQ(render(assets, {1, 1, 1}, {"minecraft:air", "stone"}, {1}, 6)->faces, 6u);
  }
  {
    Assets assets = instance.assets();
    // No palette and no cells for a box of one cell gives an error, not an empty picture.
    EXPECT_EQ(render(assets, {1, 1, 1}, {}, {}).error(), kNoBlockStates);
    std::vector<std::string> palette = {"minecraft:air"};
    std::vector<std::uint16_t> cells = {0, 0};
    std::vector<CellColor> colors = {0};
    // Here palette and cells fit the box but the colour list is one short. It calls render_assets
    // directly, as the render helper makes lists of equal length.
    EXPECT_EQ(render_assets(assets, BlockBox{{2, 1, 1}, palette, cells, colors}, 10).error(),
              kNoBlockStates);
  }
}

// A box of air is a success with an empty mesh, and its atlas still decodes to one tile of 16
// pixels.
TEST(SchematicModels, AnEmptyBoxStillHasAnAtlas) {
  Instance instance;
  Assets assets = instance.assets();
  auto rendered = render(assets, {1, 1, 1}, {"minecraft:air"}, {0});
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->faces, 0u);
  EXPECT_EQ(rendered->mesh_base64, "");
  EXPECT_EQ(atlas_of(*rendered).width, 16u);
}

}  // namespace

TEST(SchematicModels, PacksAndModsSupplyBlocksOfTheirOwn) {
  Instance instance;
  // The folder pack b stands after a.zip in the list, and the later one must win. The second line
  // has a similar key with an empty list, which must not replace the real one.
  test_support::write_file(
      instance.game / "options.txt",
      "resourcePacks:[\"vanilla\",\"file/a.zip\",\"file/b\"]\nresourcePackz:[]\n");
  const std::string stone_texture = "assets/minecraft/textures/block/stone.png";
  // Both packs replace the same stone texture, red here and green in the zip, so the atlas shows
  // which one was used.
  test_support::write_file(instance.game / "resourcepacks" / "b" / stone_texture,
                           test_support::solid_png(16, 16, {255, 0, 0, 255}));
  test_support::write_zip(instance.game / "resourcepacks" / "a.zip",
                          {{stone_texture, test_support::solid_png(16, 16, {0, 255, 0, 255})},
                           {"pack.mcmeta", R"({"pack": {"pack_format": 15}})"}});
  // The mod brings state, model and texture in its own namespace, while the model's parent comes
  // from the minecraft namespace, so lookups must cross from one source to another.
  test_support::write_zip(
      instance.game / "mods" / "ores.jar",
      {{"assets/ores/blockstates/ruby_ore.json",
        R"({"variants": {"": {"model": "ores:block/ruby_ore"}}})"},
       {"assets/ores/models/block/ruby_ore.json",
        R"({"parent": "minecraft:block/cube_all", "textures": {"all": "ores:block/ruby_ore"}})"},
       {"assets/ores/textures/block/ruby_ore.png",
        test_support::solid_png(16, 16, {0, 0, 255, 255})}});

  // Uses the overload that takes a Grid and a budget, where the render helper builds a BlockBox.
  Grid grid;
  grid.dimensions = {2, 1, 1};
  grid.palette = {"minecraft:air", "minecraft:stone", "ores:ruby_ore"};
  grid.cells = {1, 2};
  grid.colors = {0xFF808080, 0xFF808080};
  RenderBudget budget;
  Assets assets = instance.assets();
  auto rendered = render_assets(assets, grid, budget);
  ASSERT_TRUE(rendered) << rendered.error();
  // Two opaque cubes side by side lose the two touching faces: 12 - 2 = 10. With a see-through or
  // missing ore model the count or the warning would differ.
  EXPECT_EQ(rendered->faces, 10u);
  EXPECT_EQ(rendered->warning, "使用本机游戏模型和材质；动画与生物群系颜色为静态近似。");
  const auto atlas = atlas_of(*rendered);
  // Two tiles of 16 pixels in one row, stone first, as it is the first block in the palette.
  ASSERT_EQ(atlas.width, 32u);
  // Reads from the top row; x = 0 lies in the first tile and x = 16 in the second.
  const auto pixel = [&](std::uint32_t x) {
    return std::vector<std::uint8_t>(atlas.pixels.begin() + 4 * x,
                                     atlas.pixels.begin() + 4 * x + 4);
  };
  EXPECT_EQ(pixel(0), (std::vector<std::uint8_t>{255, 0, 0, 255}));   // the folder pack's
  EXPECT_EQ(pixel(16), (std::vector<std::uint8_t>{0, 0, 255, 255}));  // the mod's

  // One below the ten visible faces, so the same grid must now be refused.
  budget.max_faces = 9;
  Assets again = instance.assets();
  EXPECT_EQ(render_assets(again, grid, budget).error(),
            "精确模型外露面超过 9 个，请使用更小的原理图。");
}

TEST(SchematicModels, ABrokenTextureIsReadOnce) {
  // Begins like a PNG but holds no image, so reading the file succeeds and decoding it fails. That
  // lets the byte total below count the reads.
  const std::string bad = "\x89PNG\r\n\x1a\n but nothing after the signature";
  Instance instance({{"assets/minecraft/textures/block/bad.png", bad}});
  Assets assets = instance.assets();
  Baker baker(assets);
  const auto first = baker.texture("block/bad");
  ASSERT_FALSE(first);
  // The other spelling has its own cache entry, so it is read and fails anew with the same error.
  EXPECT_EQ(baker.texture("minecraft:block/bad").error(), first.error());
  // This name has failed before, so the stored error comes back without another read.
  EXPECT_EQ(baker.texture("block/bad").error(), first.error());
  EXPECT_EQ(assets.total(), 2 * bad.size());  // the two spellings, once each
  // A failed texture takes no place in the list, so the indices of later ones stay in step with
  // it.
  EXPECT_TRUE(baker.textures().empty());
}
