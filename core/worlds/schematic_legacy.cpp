// MCEdit and Schematica files: numeric block ids and metadata per cell, with
// an optional high nibble per id and an optional map of ids to names.

#include <charconv>
#include <unordered_map>

#include "core/base/decimal.h"
#include "core/base/utf8.h"
#include "core/worlds/schematic_readers.h"
#include "core/worlds/world_export_data.h"

namespace worlds::schematics {
namespace {

using IdNames = std::unordered_map<std::uint16_t, std::string>;

ParseResult<IdNames> id_names(const Tag& root) {
  IdNames names;
  const Tag* mapping_tag = child(root, "SchematicaMapping");
  const Tag* ids_tag = child(root, "BlockIDs");
  const auto* mapping = mapping_tag ? std::get_if<Compound>(&mapping_tag->value) : nullptr;
  const auto* ids = ids_tag ? std::get_if<Compound>(&ids_tag->value) : nullptr;
  const Compound* source = mapping ? mapping : ids;
  if (!source) return names;
  if (source->entries.size() > kLegacyIds)
    return refuse(std::string(kLegacyMapTooLarge), Refusal::fixed_limit);
  for (const NamedTag& entry : source->entries) {
    if (mapping) {
      const auto id = world_export_data::number(&entry.tag);
      if (!id || *id < 0 || *id >= static_cast<std::int32_t>(kLegacyIds))
        return refuse(std::string(kBadLegacyId), Refusal::malformed);
      if (!base::utf8::valid(entry.name))
        return refuse(std::string(kBadLegacyName), Refusal::malformed);
      names.insert_or_assign(static_cast<std::uint16_t>(*id), entry.name);
    } else {
      const auto id = base::parse_decimal<std::uint16_t>(entry.name);
      if (!id || *id >= kLegacyIds) return refuse(std::string(kBadLegacyId), Refusal::malformed);
      auto name = world_export_data::text(&entry.tag);
      if (!name) return refuse(std::string(kBadLegacyName), Refusal::malformed);
      names.insert_or_assign(*id, std::move(*name));
    }
  }
  return names;
}

std::string state_of(const IdNames& names, std::uint16_t id, std::uint8_t meta) {
  if (auto found = names.find(id); found != names.end()) return found->second;
  if (auto converted = world_export_data::legacy(id, meta)) return std::move(*converted);
  return "legacy:block_" + std::to_string(id) + "_" + std::to_string(meta);
}

}  // namespace

ParseResult<ReadCells> read_legacy(const Tag& root) {
  ReadCells read;
  KS_TRY_ASSIGN(read.box, small_dimensions(root));
  const std::uint64_t volume = read.box.cells();
  KS_TRY_ASSIGN(std::string_view blocks, bytes(root, "Blocks"));
  KS_TRY_ASSIGN(std::string_view data, bytes(root, "Data"));
  if (blocks.size() != volume || data.size() != volume)
    return refuse(std::string(kLegacyCount), Refusal::malformed);
  if (child(root, "Add")) return refuse(std::string(kAddUnsupported), Refusal::malformed);
  // Writers differ on the length: some give exactly one nibble per cell
  // rounded up, a common one (volume / 2) + 1 bytes, so an even volume has a
  // spare byte. Bytes past the last nibble carry nothing.
  std::string_view add;
  if (const Tag* add_tag = child(root, "AddBlocks")) {
    const auto* array = std::get_if<ByteArray>(&add_tag->value);
    if (!array || array->bytes.size() < (volume + 1) / 2)
      return refuse(std::string(kAddBlocksLength), Refusal::malformed);
    add = array->bytes;
  }
  KS_TRY_ASSIGN(IdNames names, id_names(root));

  // (id, meta) to palette index, filled as pairs are first met.
  constexpr std::int32_t kUnseen = -1;
  std::vector<std::int32_t> seen(kLegacyIds * 16, kUnseen);
  read.cells.resize(volume);
  for (std::size_t i = 0; i < volume; ++i) {
    std::uint16_t id = static_cast<std::uint8_t>(blocks[i]);
    if (!add.empty()) {
      const auto pair = static_cast<std::uint8_t>(add[i / 2]);
      id |= static_cast<std::uint16_t>((i % 2 == 0 ? pair & 0x0F : pair >> 4) << 8);
    }
    const auto meta = static_cast<std::uint8_t>(data[i] & 0x0F);
    std::int32_t& cached = seen[id * 16u + meta];
    if (cached == kUnseen) {
      KS_TRY_ASSIGN(std::uint16_t index, intern(read.palette, state_of(names, id, meta)));
      cached = index;
    }
    read.cells[i] = static_cast<std::uint16_t>(cached);
  }
  read.format = "MCEdit / Schematica";
  return read;
}

}  // namespace worlds::schematics
