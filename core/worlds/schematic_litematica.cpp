// Litematica files: up to 32 regions, each with its own palette and its
// cells packed at a fixed number of bits into one bit stream of longs.

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "core/base/utf8.h"
#include "core/worlds/schematic_readers.h"
#include "core/worlds/world_export_data.h"

namespace worlds::schematics {
namespace {

using Vector = std::array<std::int64_t, 3>;

// One region as the first pass in read_litematica measures it, so that place_region can unpack
// cells without reading the position or size tags again.
struct Region {
  // Borrowed from the parsed tag tree, so a Region is valid only as long as the root passed to
  // read_litematica.
  const Tag* tag = nullptr;
  Vector extent{};
  // Lowest corner on each axis in world coordinates, whichever direction the region was drawn in.
  Vector minimum{};
  std::uint64_t volume = 0;
};

// Refuses on a missing compound or on the first axis that is not a number, so callers get either
// three usable values or an error naming the axis.
ParseResult<Vector> vector(const Tag& compound, std::string_view key) {
  const Tag* value = child(compound, key);
  if (!value) return refuse(std::string(kNoRegionBox), Refusal::malformed);
  Vector out{};
  constexpr std::array<std::string_view, 3> kAxes{"x", "y", "z"};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto n = world_export_data::number(child(*value, kAxes[axis]));
    if (!n) return refuse(std::string(kBadRegionAxis[axis]), Refusal::malformed);
    out[axis] = *n;
  }
  return out;
}

// Bit length of (entries - 1), at least 2.
unsigned bits_per_entry(std::size_t entries) {
  // With 1 entry bit_width(0) is 0 and the floor gives 2; 5 entries give 3, 16 give 4 and 17 give
  // 5. The count must be at least 1, since 0 - 1 would wrap; place_region refuses an empty palette
  // first.
  return std::max(2u, static_cast<unsigned>(std::bit_width(entries - 1)));
}

// Translates the region's palette into the shared one, then unpacks its cells and writes the ones
// that are not air into the shared box. The box must already span every region, and cells must
// already be sized to it.
ParseResult<void> place_region(const Region& region, const Vector& union_minimum,
                               const Dimensions& box, StatePalette& palette,
                               std::vector<std::uint16_t>& cells) {
  const Tag* palette_tag = child(*region.tag, "BlockStatePalette");
  const auto* list = palette_tag ? std::get_if<List>(&palette_tag->value) : nullptr;
  // An empty list passes here whatever its element kind, so that it gets the palette size error
  // below instead of the missing palette one.
  if (!list || (!list->items.empty() && list->element_kind != 10))
    return refuse(std::string(kNoRegionPalette), Refusal::malformed);
  if (list->items.empty()) return refuse(std::string(kRegionPaletteSize), Refusal::malformed);
  if (list->items.size() > kMaxPaletteNames)
    return refuse(std::string(kRegionPaletteSize), Refusal::fixed_limit);
  // Maps a region palette number to its index in the shared palette, because the same number can
  // mean different states in two regions.
  std::vector<std::uint16_t> local;
  local.reserve(list->items.size());
  for (const Tag& entry : list->items) {
    KS_TRY_ASSIGN(std::string state, tag_state(entry));
    KS_TRY_ASSIGN(std::uint16_t index, intern(palette, state));
    local.push_back(index);
  }

  const unsigned bits = bits_per_entry(local.size());
  const Tag* states_tag = child(*region.tag, "BlockStates");
  const auto* states = states_tag ? std::get_if<LongArray>(&states_tag->value) : nullptr;
  if (!states) return refuse(std::string(kNoBlockStates), Refusal::malformed);
  // The bit count rounded up to whole longs: 100 cells at 5 bits are 500 bits, so 8 longs. The
  // exact match is what keeps the reads of longs[word] and longs[word + 1] below in bounds.
  if (states->values.size() != (region.volume * bits + 63) / 64)
    return refuse(std::string(kBlockStatesLength), Refusal::malformed);

  const std::uint64_t ex = region.extent[0];
  const std::uint64_t ez = region.extent[2];
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  // Never negative, because the union minimum is the smallest minimum over all regions.
  const std::array<std::uint64_t, 3> offset{
      static_cast<std::uint64_t>(region.minimum[0] - union_minimum[0]),
      static_cast<std::uint64_t>(region.minimum[1] - union_minimum[1]),
      static_cast<std::uint64_t>(region.minimum[2] - union_minimum[2])};
  const auto& longs = states->values;
  for (std::uint64_t i = 0; i < region.volume; ++i) {
    const std::uint64_t bit = i * bits;
    const std::uint64_t word = bit / 64;
    const unsigned shift = bit % 64;
    // The cast to unsigned makes the shift fill with zeros; a negative long would otherwise drag
    // its sign bit into the value.
    std::uint64_t value = static_cast<std::uint64_t>(longs[word]) >> shift;
    // An entry may straddle two longs. At 5 bits, cell 12 starts at bit 60: four bits come from
    // this long and the fifth from the next. The condition also rules out shift 0, where shifting
    // left by 64 would be undefined.
    if (shift + bits > 64) value |= static_cast<std::uint64_t>(longs[word + 1]) << (64 - shift);
    value &= mask;
    // The bit width can express more numbers than the palette has: 5 entries take 3 bits, which
    // reach 7.
    if (value >= local.size()) return refuse(std::string(kStateOutOfPalette), Refusal::malformed);
    const std::uint16_t index = local[value];
    // Shared index 0 is air and is not written, so air in one region leaves blocks of an
    // overlapping earlier region standing. Other states overwrite them.
    if (index == 0) continue;
    // Cells run along x first, then z, then y. With ex 4 and ez 3, cell 17 is x 1, z 1, y 1.
    const std::uint64_t x = i % ex;
    const std::uint64_t z = (i / ex) % ez;
    const std::uint64_t y = i / (ex * ez);
    cells[cell_index(box, static_cast<std::uint32_t>(x + offset[0]),
                     static_cast<std::uint32_t>(y + offset[1]),
                     static_cast<std::uint32_t>(z + offset[2]))] = index;
  }
  return {};
}

}  // namespace

// Builds the text form of a block state, such as name[a=1,b=2], which place_region hands to intern
// as the palette key. A state without properties is the bare name, with no brackets.
ParseResult<std::string> tag_state(const Tag& entry) {
  const auto name = world_export_data::text(child(entry, "Name"));
  if (!name) return refuse(std::string(kNoStateName), Refusal::malformed);
  const Tag* properties_tag = child(entry, "Properties");
  const auto* properties = properties_tag ? std::get_if<Compound>(&properties_tag->value) : nullptr;
  if (!properties || properties->entries.empty()) return *name;
  if (properties->entries.size() > kMaxProperties)
    return refuse(std::string(kTooManyProperties), Refusal::fixed_limit);
  std::vector<std::string> pairs;
  pairs.reserve(properties->entries.size());
  for (const NamedTag& property : properties->entries) {
    if (!base::utf8::valid(property.name))
      return refuse(std::string(kBadPropertyName), Refusal::malformed);
    const auto* value = std::get_if<String>(&property.tag.value);
    if (!value) return refuse(std::string(world_export_data::kBadProperty), Refusal::malformed);
    pairs.push_back(property.name + "=" + value->bytes);
  }
  // Sorting gives one spelling to states that list the same properties in a different order, so
  // they compare equal as palette keys.
  std::sort(pairs.begin(), pairs.end());
  std::string state = *name + "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) state += ",";
    state += pairs[i];
  }
  return state + "]";
}

// Works in two passes: the first measures and validates all regions and finds the box around them,
// the second fills that box. The cell array is not allocated until the first pass has succeeded.
ParseResult<ReadCells> read_litematica(const Tag& root) {
  const auto version = world_export_data::number(child(root, "Version"));
  if (!version) return refuse(std::string(kNoLitematicaVersion), Refusal::malformed);
  if (*version < 1 || *version > 7)
    return refuse(filled(kLitematicaVersion, std::to_string(*version)), Refusal::malformed);
  const Tag* regions_tag = child(root, "Regions");
  const auto* regions = std::get_if<Compound>(&regions_tag->value);
  if (!regions) return refuse(std::string(kNoRegions), Refusal::malformed);
  if (regions->entries.empty()) return refuse(std::string(kRegionCount), Refusal::malformed);
  if (regions->entries.size() > kMaxRegions)
    return refuse(std::string(kRegionCount), Refusal::fixed_limit);

  std::vector<Region> boxes;
  std::uint64_t total = 0;
  // Start values that the first region replaces on every axis.
  Vector low{INT64_MAX, INT64_MAX, INT64_MAX};
  Vector high{INT64_MIN, INT64_MIN, INT64_MIN};
  for (const NamedTag& entry : regions->entries) {
    Region region{&entry.tag};
    KS_TRY_ASSIGN(Vector position, vector(entry.tag, "Position"));
    KS_TRY_ASSIGN(Vector size, vector(entry.tag, "Size"));
    for (std::size_t axis = 0; axis < 3; ++axis) region.extent[axis] = std::abs(size[axis]);
    KS_TRY_ASSIGN(region.volume, dimensions(region.extent[0], region.extent[1], region.extent[2]));
    // The overflow check comes before the budget comparison, since a wrapped total could look
    // small enough to pass.
    if (__builtin_add_overflow(total, region.volume, &total))
      return refuse(std::string(kRegionVolumeOverflow), Refusal::budget);
    if (total > BUDGET.max_volume)
      return refuse(filled(kRegionsTooLarge, BUDGET.max_volume), Refusal::budget);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // The size is signed and gives the direction from the position, which itself belongs to the
      // region. Position 10 with size 3 covers 10 to 12; with size -3 it covers 8 to 10.
      const std::int64_t far =
          size[axis] > 0 ? position[axis] + size[axis] - 1 : position[axis] + size[axis] + 1;
      region.minimum[axis] = std::min(position[axis], far);
      low[axis] = std::min(low[axis], region.minimum[axis]);
      high[axis] = std::max(high[axis], std::max(position[axis], far));
    }
    boxes.push_back(region);
  }

  std::array<std::uint64_t, 3> span{};
  // Capped so that the casts to 32 bits for read.box cannot wrap.
  for (std::size_t axis = 0; axis < 3; ++axis)
    span[axis] = std::min<std::uint64_t>(high[axis] - low[axis] + 1, UINT32_MAX);
  ReadCells read;
  // The union box needs its own check: small regions placed far apart stay within the total yet
  // span a huge box.
  KS_TRY_ASSIGN(std::uint64_t cells, dimensions(span[0], span[1], span[2]));
  read.box = {static_cast<std::uint32_t>(span[0]), static_cast<std::uint32_t>(span[1]),
              static_cast<std::uint32_t>(span[2])};
  // Zero is air, so gaps between regions need no further work.
  read.cells.assign(cells, 0);
  for (const Region& region : boxes)
    KS_TRY(place_region(region, low, read.box, read.palette, read.cells));
  read.format = "Litematica v" + std::to_string(*version);
  return read;
}

}  // namespace worlds::schematics
