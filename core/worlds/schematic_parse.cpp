/*
 * Turns the bytes of a schematic file into a Grid. The bytes are inflated when they are gzip,
 * scanned, and decoded into tags; the tags present then choose one of three readers. Each reader
 * yields a format, a box, a palette and cells, which finish_states colours, counts and, for small
 * grids, draws. The helpers outside the unnamed namespace check sides, fetch byte arrays and
 * intern block names against a shared palette. Limits come from BUDGET, and each refusal pairs a
 * sentence with a kind.
 */
#include <algorithm>
#include <limits>
#include <optional>

#include "core/worlds/compression.h"
#include "core/worlds/schematic_grid.h"
#include "core/worlds/schematic_isometric.h"
#include "core/worlds/schematic_readers.h"
#include "core/worlds/schematic_scan.h"

namespace worlds::schematics {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
// Both thumbnail limits are fixed, so under a larger budget a grid can parse and still carry no
// picture.
constexpr std::uint64_t kThumbnailCells = 262'144;
constexpr std::uint64_t kThumbnailBlocks = 100'000;

// A Short side reads as unsigned; an Int must be positive.
std::optional<std::uint64_t> side(const Tag* value) {
  if (!value) return std::nullopt;
  // A Short of -1 becomes 65535 and a Short of 0 stays 0; both pass here and are left for
  // dimensions to refuse.
  if (const auto* s = std::get_if<std::int16_t>(&value->value))
    return static_cast<std::uint16_t>(*s);
  if (const auto* i = std::get_if<std::int32_t>(&value->value); i && *i > 0)
    return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Counts faces that touch the box's edge or a cell of colour 0. Two blocks side by side give 12 -
// 2 = 10.
std::uint64_t visible_faces(const Dimensions& box, const std::vector<CellColor>& colors) {
  std::uint64_t faces = 0;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    if (colors[i] == 0) continue;
    for (const Neighbor& next : neighbors(box, i))
      if (!next.present || colors[next.index] == 0) ++faces;
  }
  return faces;
}

// The NBT bytes: inflated into `storage`, or the file itself.
ParseResult<std::string_view> decompressed(std::string_view bytes, std::string& storage) {
  // The returned view points into `storage` or into the caller's bytes, so both must outlive it.
  const RenderBudget& budget = BUDGET;
  const std::string too_large = filled(kInflatedTooLarge, budget.nbt_bytes / kMiB);
  // 1F 8B is the gzip signature; 0x0A below is the tag type of an NBT compound, which a plain file
  // starts with.
  if (bytes.size() >= 2 && static_cast<std::uint8_t>(bytes[0]) == 0x1F &&
      static_cast<std::uint8_t>(bytes[1]) == 0x8B) {
    auto inflated = inflate_bytes(bytes, Compression::gzip, budget.nbt_bytes);
    if (inflated) {
      storage = std::move(*inflated);
      return std::string_view(storage);
    }
    if (inflated.error().kind == InflateError::too_large) return refuse(too_large, Refusal::budget);
    return refuse(std::string(kInflateFailed), Refusal::malformed);
  }
  if (!bytes.empty() && bytes[0] == 0x0A) {
    if (bytes.size() > budget.nbt_bytes) return refuse(too_large, Refusal::budget);
    return bytes;
  }
  return refuse(std::string(kNotSchematic), Refusal::malformed);
}

}  // namespace

// The sentence must contain "{}"; the first one is replaced.
std::string filled(std::string_view sentence, std::string_view value) {
  const std::size_t at = sentence.find("{}");
  std::string out(sentence.substr(0, at));
  out += value;
  out += sentence.substr(at + 2);
  return out;
}

std::string filled(std::string_view sentence, std::uint64_t value) {
  return filled(sentence, std::to_string(value));
}

StatePalette::StatePalette() : names{"minecraft:air"}, index{{"minecraft:air", 0}} {}

ParseResult<std::uint16_t> intern(StatePalette& palette, std::string_view name) {
  KS_TRY_ASSIGN(CellColor colour, color(name));
  // Names of colour 0 share index 0, the air entry the palette starts with, and take up no room in
  // it.
  if (colour == 0) return std::uint16_t{0};
  std::string key(name);
  if (auto found = palette.index.find(key); found != palette.index.end()) return found->second;
  // The air entry is not counted against the cap, hence > and not >=. Names already known were
  // returned above, so they still resolve when the palette is full.
  if (palette.names.size() > kMaxPaletteNames)
    return refuse(std::string(kPaletteFull), Refusal::fixed_limit);
  const auto index = static_cast<std::uint16_t>(palette.names.size());
  palette.names.push_back(key);
  palette.index.emplace(std::move(key), index);
  return index;
}

ParseResult<std::uint64_t> dimensions(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  const RenderBudget& budget = BUDGET;
  for (std::uint64_t length : {x, y, z}) {
    if (length < 1) return refuse(filled(kSideInvalid, budget.max_dimension), Refusal::malformed);
    if (length > budget.max_dimension)
      return refuse(filled(kSideInvalid, budget.max_dimension), Refusal::budget);
  }
  std::uint64_t volume = 0;
  // The product is checked for overflow before the comparison, since a wrapped volume could pass
  // as a small one.
  if (__builtin_mul_overflow(x, y, &volume) || __builtin_mul_overflow(volume, z, &volume))
    return refuse(std::string(kVolumeOverflow), Refusal::budget);
  if (volume > budget.max_volume)
    return refuse(filled(kVolumeTooLarge, budget.max_volume), Refusal::budget);
  return volume;
}

ParseResult<Dimensions> small_dimensions(const Tag& compound) {
  const auto width = side(child(compound, "Width"));
  if (!width) return refuse(std::string(kNoWidth), Refusal::malformed);
  const auto height = side(child(compound, "Height"));
  if (!height) return refuse(std::string(kNoHeight), Refusal::malformed);
  const auto length = side(child(compound, "Length"));
  if (!length) return refuse(std::string(kNoLength), Refusal::malformed);
  // Only the refusal matters here; the volume is dropped. The sides came from 16-bit or 32-bit
  // tags, so the casts below lose nothing.
  KS_TRY(dimensions(*width, *height, *length));
  return Dimensions{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height),
                    static_cast<std::uint32_t>(*length)};
}

ParseResult<std::string_view> bytes(const Tag& compound, std::string_view key) {
  const Tag* value = child(compound, key);
  const auto* array = value ? std::get_if<ByteArray>(&value->value) : nullptr;
  if (!array) return refuse(std::string(kNoBlockData), Refusal::malformed);
  // The view borrows from the tag and must not outlive it.
  return std::string_view(array->bytes);
}

ParseResult<Grid> finish_states(std::string format, Dimensions box,
                                std::vector<std::string> palette,
                                std::vector<std::uint16_t> cells) {
  // Colours are looked up once per palette entry, not once per cell.
  std::vector<CellColor> colours_of;
  colours_of.reserve(palette.size());
  for (const std::string& name : palette) {
    KS_TRY_ASSIGN(CellColor colour, color(name));
    colours_of.push_back(colour);
  }
  Grid grid;
  grid.colors.resize(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Cells must already be valid palette indexes; nothing checks them here.
    const CellColor colour = colours_of[cells[i]];
    grid.colors[i] = colour;
    grid.blocks += colour != 0;
  }
  if (grid.blocks > BUDGET.max_blocks)
    return refuse(filled(kBlocksTooMany, BUDGET.max_blocks), Refusal::budget);
  grid.faces = visible_faces(box, grid.colors);
  if (cells.size() <= kThumbnailCells && grid.blocks <= kThumbnailBlocks) {
    auto picture = draw_thumbnail(box, grid.colors);
    if (!picture) return refuse(std::move(picture).error(), Refusal::malformed);
    grid.thumbnail = std::move(*picture);
  }
  grid.format = std::move(format);
  grid.dimensions = box;
  grid.palette = std::move(palette);
  grid.cells = std::move(cells);
  return grid;
}

ParseResult<Grid> parse(std::string_view file, std::string_view extension) {
  std::string inflated;
  KS_TRY_ASSIGN(std::string_view nbt, decompressed(file, inflated));
  KS_TRY(scan(nbt));
  // The item limit is clamped before it is narrowed to 32 bits, where a larger value would wrap to
  // a small one.
  auto decoded =
      decode_bounded(nbt, static_cast<std::uint32_t>(std::min<std::size_t>(
                              BUDGET.array_items, std::numeric_limits<std::uint32_t>::max())));
  if (!decoded) return refuse(std::move(decoded).error(), Refusal::malformed);
  // After this `nbt` must not be read: for a gzip file it pointed into `inflated`.
  std::string().swap(inflated);  // the values hold what is needed now
  const Tag& root = decoded->root;

  // Starts as a refusal, which stands if no branch below matches.
  ParseResult<ReadCells> read = refuse(filled(kUnrecognised, extension), Refusal::malformed);
  const Tag* wrapped = child(root, "Schematic");
  const Tag& container = wrapped ? *wrapped : root;
  // Regions is tested first because a Litematica file has a Version too and would otherwise go to
  // the Sponge reader.
  if (child(root, "Regions"))
    read = read_litematica(root);
  else if (child(container, "Version"))
    read = read_sponge(container);
  else if (child(root, "Blocks"))
    read = read_legacy(root);
  if (!read) return std::unexpected(std::move(read).error());
  return finish_states(std::move(read->format), read->box, std::move(read->palette.names),
                       std::move(read->cells));
}

}  // namespace worlds::schematics
