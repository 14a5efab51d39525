/*
 * Decodes a chunk's stored sections into one common form: a list of state texts and 4096 indices
 * into it. visit_sections() finds the section list, picks the layout of each section by the tags
 * it carries, and passes the result to the visitor. Sections with a palette go to
 * palette_section(), which unpacks bit-packed indices; the others go to legacy_section(), which
 * pairs numeric ids with their metadata. The chunk's data version matters only for how packed
 * indices are laid out across the longs.
 */
#include "core/worlds/chunk_sections.h"

#include <algorithm>
#include <bit>
#include <map>
#include <utility>

#include "core/worlds/world_export_data.h"

namespace worlds {
namespace {

namespace wed = worlds::world_export_data;

const Tag* first_of(const Tag& tag, std::string_view a, std::string_view b) {
  if (const Tag* found = worlds::child(tag, a)) return found;
  return worlds::child(tag, b);
}

// Appends the palette's texts in stored order, so a stored index is also an index into texts. This
// relies on texts being empty on entry.
Result<void> palette_section(const Tag& section, const Tag& states, const worlds::List& palette,
                             bool spanning, std::vector<std::string>& texts,
                             std::vector<std::uint16_t>& local) {
  const std::size_t n = palette.items.size();
  if (n < 1 || n > 4096) return fail(std::string(kBadPaletteSize));
  for (const Tag& entry : palette.items) {
    KS_TRY_ASSIGN(std::string text, wed::state(entry));
    texts.push_back(std::move(text));
  }
  local.assign(4096, 0);
  // With one entry each cell is index 0, so no index data is needed and any that is present goes
  // unread.
  if (n < 2) return {};
  const Tag* data = worlds::child(states, "data");
  // The indices sit beside the palette as "data" or directly in the section as "BlockStates".
  if (!data) data = worlds::child(section, "BlockStates");
  const auto* longs = data ? std::get_if<worlds::LongArray>(&data->value) : nullptr;
  if (!longs) return fail(std::string(kNoBlockData));
  // The width is what the highest index needs, but at least 4 bits. 17 entries have the highest
  // index 16, which takes 5 bits; 16 entries still fit in 4.
  const unsigned bits = std::max(4u, static_cast<unsigned>(std::bit_width(n - 1)));
  const unsigned per = 64 / bits;
  // At 5 bits a long holds 12 whole indices. Spanning data packs them without gaps into 64 * 5 =
  // 320 longs; otherwise 4 bits of each long stay unused and 342 are needed. The exact length
  // check also keeps the reads below in range.
  const std::size_t expected = spanning ? 64 * bits : (4096 + per - 1) / per;
  if (longs->values.size() != expected) return fail(std::string(kBlockDataMismatch));
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (std::size_t i = 0; i < 4096; ++i) {
    std::uint64_t value;
    if (!spanning) {
      // Cast to unsigned so that the right shift brings in zeros, not copies of the sign bit.
      const auto word = static_cast<std::uint64_t>(longs->values[i / per]);
      value = word >> ((i % per) * bits);
    } else {
      const std::size_t bit = i * bits, word = bit / 64, shift = bit % 64;
      value = static_cast<std::uint64_t>(longs->values[word]) >> shift;
      // At 5 bits, cell 12 starts at bit 60: four bits come from this long and the fifth from the
      // next, moved up by 4. The last cell ends exactly at the end of the data, so word + 1 stays
      // in range.
      if (shift + bits > 64)
        value |= static_cast<std::uint64_t>(longs->values[word + 1]) << (64 - shift);
    }
    value &= mask;
    // The bit width can express more than the palette holds: with 17 entries, 5 bits reach up to
    // 31.
    if (value >= n) return fail(std::string(kIndexOutsidePalette));
    local[i] = static_cast<std::uint16_t>(value);
  }
  return {};
}

// Gives null both for an absent tag and for one of another type; callers that must tell these
// apart look for the tag first.
const std::string* byte_array(const Tag& section, std::string_view name) {
  const Tag* tag = worlds::child(section, name);
  const auto* array = tag ? std::get_if<worlds::ByteArray>(&tag->value) : nullptr;
  return array ? &array->bytes : nullptr;
}

// Nothing to place when the section has no Blocks.
Result<bool> legacy_section(const Tag& section, std::vector<std::string>& texts,
                            std::vector<std::uint16_t>& local) {
  const std::string* blocks = byte_array(section, "Blocks");
  if (!blocks) return false;
  if (blocks->size() != 4096) return fail(std::string(kLegacyBlocksLength));
  const std::string* data = nullptr;
  // Data and Add are optional, but once present they must be byte arrays of the right length.
  // Without them the metadata and the upper id bits are 0.
  if (worlds::child(section, "Data")) {
    data = byte_array(section, "Data");
    if (!data || data->size() != 2048) return fail(std::string(kLegacyDataLength));
  }
  const std::string* add = nullptr;
  if (worlds::child(section, "Add")) {
    add = byte_array(section, "Add");
    if (!add || add->size() != 2048) return fail(std::string(kLegacyAddLength));
  }
  // Two cells share a byte, the even one in the low half: 0xA3 at the start gives 3 for cell 0 and
  // 10 for cell 1.
  auto nibble = [](const std::string& bytes, std::size_t i) -> unsigned {
    const auto b = static_cast<unsigned char>(bytes[i / 2]);
    return (i % 2 == 0) ? (b & 0x0F) : (b >> 4);
  };
  // Each pair of id and metadata is resolved once, at its first cell. Two pairs may yield the same
  // text, so texts can hold duplicates.
  std::map<std::pair<unsigned, unsigned>, std::uint16_t> seen;
  local.assign(4096, 0);
  for (std::size_t i = 0; i < 4096; ++i) {
    // Add supplies bits 8 to 11 of the id: an Add nibble of 1 with block byte 44 gives 300. The
    // unsigned cast keeps bytes above 127 from turning negative.
    const unsigned id =
        (add ? nibble(*add, i) * 256 : 0) + static_cast<unsigned char>((*blocks)[i]);
    const unsigned meta = data ? nibble(*data, i) : 0;
    auto [it, added] = seen.emplace(std::pair{id, meta}, static_cast<std::uint16_t>(texts.size()));
    if (added) {
      KS_TRY_ASSIGN(std::string text,
                    wed::legacy(static_cast<std::uint16_t>(id), static_cast<std::uint8_t>(meta)));
      texts.push_back(std::move(text));
    }
    local[i] = it->second;
  }
  return true;
}

}  // namespace

// Returns a reference into root, so root must outlive it.
const Tag& chunk_level(const Tag& root) {
  const Tag* level = child(root, "Level");
  return level ? *level : root;
}

Result<void> visit_sections(const Tag& root, const std::function<Result<void>(Section&)>& visit) {
  const Tag& level = chunk_level(root);
  auto version = wed::number(child(root, "DataVersion"));
  // A chunk without a readable DataVersion is treated as spanning. The version is read from the
  // root, not from "Level".
  const bool spanning = !(version && *version >= kNonSpanningVersion);
  const Tag* sections_tag = first_of(level, "sections", "Sections");
  const auto* sections = sections_tag ? std::get_if<List>(&sections_tag->value) : nullptr;
  // A chunk without a section list succeeds without a visit.
  if (!sections) return {};
  for (const Tag& stored : sections->items) {
    // The height is required before the contents are looked at, so even a section without blocks
    // fails when it lacks one.
    auto section_y = wed::number(child(stored, "Y"));
    if (!section_y) return fail(std::string(kSectionWithoutY));
    const Tag* states_tag = child(stored, "block_states");
    // Falls back to the section itself when there is no "block_states" compound, so the lookups
    // below serve both nestings.
    const Tag& states =
        (states_tag && std::holds_alternative<Compound>(states_tag->value)) ? *states_tag : stored;
    const Tag* palette_tag = child(states, "palette");
    if (!palette_tag) palette_tag = child(stored, "Palette");
    const auto* palette = palette_tag ? std::get_if<List>(&palette_tag->value) : nullptr;
    // A fresh section for each pass, since the decoders append to its texts; the visitor may
    // change or move from it.
    Section section;
    section.y = *section_y;
    if (palette) {
      KS_TRY(palette_section(stored, states, *palette, spanning, section.states, section.cells));
    } else {
      KS_TRY_ASSIGN(bool has_blocks, legacy_section(stored, section.states, section.cells));
      if (!has_blocks) continue;
      section.numeric = true;
    }
    KS_TRY(visit(section));
  }
  return {};
}

}  // namespace worlds
