// Sponge schematics, versions 1 to 3: a palette of state names to raw ids
// and one unsigned varint per cell.

#include <unordered_map>

#include "core/base/utf8.h"
#include "core/worlds/schematic_readers.h"
#include "core/worlds/world_export_data.h"

namespace worlds::schematics {
namespace {

// Raw palette ids to palette indices: a table for the usual small ids, a map
// for sparse large ones.
class IdTable {
 public:
  // Bounds the dense table at 65,536 entries of four bytes, 256 KiB, however large the ids in a
  // file are.
  static constexpr std::uint32_t kDense = 65'536;

  // Answers false when raw is already taken and keeps the first index. The table grows just far
  // enough: adding raw id 5 to an empty table makes six slots, five of them kAbsent.
  bool add(std::uint32_t raw, std::uint16_t index) {
    if (raw < kDense) {
      if (dense_.size() <= raw) dense_.resize(raw + 1, kAbsent);
      if (dense_[raw] != kAbsent) return false;
      dense_[raw] = index;
      return true;
    }
    return sparse_.emplace(raw, index).second;
  }

  // An id below kDense but past the end of the table was never added, so the map is not searched
  // for it. Slots are signed and wider than an index, which leaves -1 free to mean absent beside
  // all 16-bit indices.
  std::int32_t find(std::uint32_t raw) const {
    if (raw < dense_.size()) return dense_[raw];
    if (raw < kDense) return kAbsent;
    auto found = sparse_.find(raw);
    return found == sparse_.end() ? kAbsent : found->second;
  }

  static constexpr std::int32_t kAbsent = -1;

 private:
  std::vector<std::int32_t> dense_;
  std::unordered_map<std::uint32_t, std::uint16_t> sparse_;
};

// The size of cells, set by the caller from the box, decides how many varints are read. Seven bits
// come per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300, which is then looked up in
// ids.
ParseResult<void> read_varints(std::string_view data, const IdTable& ids,
                               std::vector<std::uint16_t>& cells) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto* end = at + data.size();
  for (std::uint16_t& cell : cells) {
    std::uint32_t value = 0;
    for (int group = 0;; ++group) {
      if (at == end) return refuse(std::string(kBlockDataShort), Refusal::malformed);
      const std::uint8_t byte = *at++;
      // The fifth byte supplies bits 28 to 31, so it must end the varint and be at most 15; a 16
      // there would need a 33rd bit.
      if (group == 4) {
        if (byte & 0x80) return refuse(std::string(kVarintInvalid), Refusal::malformed);
        if (byte > 15) return refuse(std::string(kVarintOverflow), Refusal::malformed);
      }
      value |= std::uint32_t{byte & 0x7Fu} << (7 * group);
      if (!(byte & 0x80)) break;
    }
    const std::int32_t index = ids.find(value);
    if (index == IdTable::kAbsent) return refuse(std::string(kUnknownId), Refusal::malformed);
    cell = static_cast<std::uint16_t>(index);
  }
  // Every cell is filled by now, so leftover bytes mean that the data and the box disagree.
  if (at != end) return refuse(std::string(kBlockDataCount), Refusal::malformed);
  return {};
}

}  // namespace

ParseResult<ReadCells> read_sponge(const Tag& container) {
  const auto version = world_export_data::number(child(container, "Version"));
  if (!version) return refuse(std::string(kNoSpongeVersion), Refusal::malformed);
  if (*version < 1 || *version > 3)
    return refuse(filled(kSpongeVersion, std::to_string(*version)), Refusal::malformed);
  ReadCells read;
  KS_TRY_ASSIGN(read.box, small_dimensions(container));
  // Version 3 moves the palette and the cell data into Blocks, while the sizes stay in the
  // container. Versions 1 and 2 keep everything in the container, so the same code below serves
  // both layouts.
  const Tag* blocks = &container;
  if (*version == 3) {
    blocks = child(container, "Blocks");
    if (!blocks) return refuse(std::string(kNoV3Blocks), Refusal::malformed);
  }
  const Tag* palette_tag = child(*blocks, "Palette");
  const auto* palette = palette_tag ? std::get_if<Compound>(&palette_tag->value) : nullptr;
  if (!palette) return refuse(std::string(kNoPalette), Refusal::malformed);
  if (palette->entries.empty()) return refuse(std::string(kPaletteSize), Refusal::malformed);
  if (palette->entries.size() > kMaxPaletteNames)
    return refuse(std::string(kPaletteSize), Refusal::fixed_limit);

  IdTable ids;
  for (const NamedTag& entry : palette->entries) {
    const auto raw = world_export_data::number(&entry.tag);
    if (!raw || *raw < 0) return refuse(std::string(kBadPaletteId), Refusal::malformed);
    if (!base::utf8::valid(entry.name))
      return refuse(std::string(kBadNameEncoding), Refusal::malformed);
    KS_TRY_ASSIGN(std::uint16_t index, intern(read.palette, entry.name));
    // Two names under one raw id would make the cells ambiguous, so the file is refused instead of
    // letting one name win.
    if (!ids.add(static_cast<std::uint32_t>(*raw), index))
      return refuse(std::string(kDuplicateId), Refusal::malformed);
  }

  KS_TRY_ASSIGN(std::string_view data, bytes(*blocks, *version == 3 ? "Data" : "BlockData"));
  // Sized only after the palette and the data were found, so a file lacking either never costs
  // this allocation. read_varints relies on this size.
  read.cells.resize(read.box.cells());
  KS_TRY(read_varints(data, ids, read.cells));
  read.format = "Sponge v" + std::to_string(*version);
  return read;
}

}  // namespace worlds::schematics
