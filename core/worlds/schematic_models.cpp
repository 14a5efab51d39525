// The textured preview of a whole grid.

#include "core/worlds/schematic_models.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/base/base64.h"
#include "core/base/data_url.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_models_bake.h"

namespace worlds::schematics {
namespace {

// Replaces only the first {}; a pattern without one comes back unchanged.
std::string filled(std::string_view pattern, std::uint64_t value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, std::to_string(value));
  return out;
}

void append_float(std::string& out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Shifting emits the lowest byte first whatever the host's byte order: 1.0f is 0x3F800000 and is
  // written as 00 00 80 3F.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(bits >> shift));
}

// Factors multiplied into the vertex colour; the default of all ones leaves the texture's own
// colour.
struct Tint {
  double red = 1, green = 1, blue = 1;
};

// Water and grass take a fixed colour of a temperate place.
Tint tint_of(const BakedFace& face, std::string_view name) {
  // The name is matched by substring and the first match wins; tinted faces that match neither get
  // the last green.
  if (!face.tinted) return {};
  if (name.find("water") != std::string_view::npos) return {0.25, 0.46, 0.9};
  if (name.find("grass") != std::string_view::npos) return {0.57, 0.74, 0.35};
  return {0.47, 0.67, 0.29};
}

char channel(double factor, float shade) {
  // Clamping comes before the cast because converting an out-of-range double to a byte is
  // undefined. The fraction is dropped: 0.57 at shade 0.8 gives 116.28, stored as 116.
  const double value = std::clamp(factor * shade * 255.0, 0.0, 255.0);
  return static_cast<char>(static_cast<std::uint8_t>(value));
}

// Whether the neighbour's block hides a face turned towards it.
bool hides(const Baked& neighbour, const Baked& own) {
  // Glass is not opaque, but between two blocks of the same glass the shared faces are dropped;
  // glass of another name keeps them.
  return neighbour.opaque ||
         (neighbour.name == own.name && own.name.find("glass") != std::string::npos);
}

}  // namespace

// Bakes each palette entry once, packs the textures those bakes gathered, then walks the cells and
// emits triangles for the faces left visible. Packing has to follow all baking, because texture
// positions depend on the finished atlas size.
Result<Rendered> render_assets(Assets& assets, const BlockBox& box, std::uint64_t max_faces) {
  if (box.cells.size() != box.colors.size() || box.palette.empty())
    return fail(std::string(kNoBlockStates));

  Baker baker(assets);
  std::vector<Baked> baked;
  baked.reserve(box.palette.size());
  // Fills slot 0 for air without baking it, so that palette indexes can be used directly on baked.
  baked.push_back(Baked{{}, "minecraft:air", false});
  std::uint64_t baked_faces = 0;
  for (std::size_t i = 1; i < box.palette.size(); ++i) {
    baked.push_back(baker.bake(box.palette[i]));
    baked_faces += baked.back().faces.size();
    // Checked after each entry, so an oversized palette stops early instead of being baked to the
    // end.
    if (baked_faces > kMaxBakedFaces) return fail(std::string(kModelsTooComplex));
  }
  if (assets.total() > kReadBudget) return fail(std::string(kAssetsOverBudget));

  // Covers a palette with nothing to bake, such as one holding only air, so that packing has a
  // texture to work with.
  if (baker.textures().empty()) baker.missing_texture();
  KS_TRY_ASSIGN(const Atlas atlas, pack_atlas(baker.textures()));

  std::string mesh;
  std::uint64_t faces = 0;
  const Baked empty{{}, "minecraft:air", false};
  // Returns a reference to avoid copying a block's faces for every cell; an index beyond the
  // palette falls back to empty, which draws nothing.
  const auto entry = [&](std::size_t cell) -> const Baked& {
    const std::uint16_t index = box.cells[cell];
    return index < baked.size() ? baked[index] : empty;
  };
  for (std::size_t cell = 0; cell < box.cells.size(); ++cell) {
    if (box.colors[cell] == 0) continue;
    const Baked& own = entry(cell);
    if (own.faces.empty()) continue;
    const CellPosition at = cell_position(box.dimensions, cell);
    const auto around = neighbors(box.dimensions, cell);
    for (const BakedFace& face : own.faces) {
      // A face that does not cull is always drawn. One that does is still drawn at the edge of the
      // box, where no neighbour is present.
      if (face.culls) {
        const Neighbor& next = around[face.cull_direction];
        if (next.present && next.index < box.cells.size() && hides(entry(next.index), own))
          continue;
      }
      // Counted before anything is written, so exactly max_faces is allowed and the next face
      // fails the whole preview.
      if (++faces > max_faces) return fail(filled(kTooManyMeshFaces, max_faces));
      const Tint tint = tint_of(face, own.name);
      const char rgba[4] = {channel(tint.red, face.shade), channel(tint.green, face.shade),
                            channel(tint.blue, face.shade), static_cast<char>(255)};
      // Integer division picks the atlas tile: texture 5 with 3 columns lies in column 2, row 1.
      const double column = face.texture % atlas.columns;
      const double row = face.texture / atlas.columns;
      // Each vertex takes 24 bytes: five floats and four colour bytes.
      for (std::uint8_t corner : kTriangleCorners) {
        const Point& point = face.corners[corner];
        append_float(mesh, static_cast<float>(at.x + point[0]));
        append_float(mesh, static_cast<float>(at.y + point[1]));
        append_float(mesh, static_cast<float>(at.z + point[2]));
        const auto& uv = face.uvs[corner];
        // Clamping keeps the coordinate inside its own tile, as a value past 1 would reach into
        // the next texture. In column 2 of 3, u 0.5 becomes 2.5 / 3.
        append_float(mesh,
                     static_cast<float>((std::clamp(uv[0], 0.0, 1.0) + column) / atlas.columns));
        append_float(mesh, static_cast<float>((std::clamp(uv[1], 0.0, 1.0) + row) / atlas.rows));
        mesh.append(rgba, 4);
      }
    }
  }

  Rendered rendered;
  rendered.mesh_base64 = base::encode(mesh);
  rendered.atlas_data_url = base::data_url("image/png", atlas.png);
  rendered.warning = baker.fallbacks() > 0 ? filled(kWarningWithFallbacks, baker.fallbacks())
                                           : std::string(kWarning);
  rendered.faces = faces;
  return rendered;
}

Result<Rendered> render_assets(Assets& assets, const Grid& grid, const RenderBudget& budget) {
  // The box only views the grid's palette, cells and colours, so the grid must stay alive and
  // unchanged during the call.
  const BlockBox box{grid.dimensions, grid.palette, grid.cells, grid.colors};
  return render_assets(assets, box, budget.max_faces);
}

}  // namespace worlds::schematics
